/*
 * Gives the node its identity at start-up. run() reads the identity file, decrypts and decodes it
 * into master::n, then calls start() to announce the node to the panel. If the file can't be
 * opened or is empty, it calls created() instead, which registers the node and stores the text the
 * panel returns. The settings must be filled in before run(), as the panel address and keys come
 * from there.
 */
#include "master/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "master/http.h"
#include "platform/config.h"
#include "platform/json.h"
#include "platform/log.h"
#include "utils/aes.h"

namespace master {

namespace {

// Closes `fd`, writing a failure as an error entry.
void CloseFile(int fd) {
  if (::close(fd) != 0)
    platform::LogError(std::string("close ") + kIdentityFile + ": " + std::strerror(errno));
}

// Reads errno, so call it straight after the failed system call, before another call can change
// it.
std::string SysError(const char* op) {
  return std::string(op) + " " + kIdentityFile + ": " + std::strerror(errno);
}

}  // namespace

void run() {
  int fd = ::open(kIdentityFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    platform::LogError("读取日志文件失败", SysError("open"));
    created();
    return;
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      platform::LogError(SysError("read"));
      CloseFile(fd);
      return;
    }
    if (got == 0) break;
    content.append(buf, static_cast<size_t>(got));
  }
  CloseFile(fd);
  // created() truncates the file before it asks the panel, so a refused registration leaves it
  // empty; the next run() then registers again.
  if (content.empty()) {
    created();
    return;
  }
  auto plain = utils::DecryptByAes(content, settings.pwdKey);
  if (!plain) {
    platform::LogError(plain.Err());
    return;
  }
  // Decoded aside, so an identity that fails to decode leaves none loaded.
  nodeItem loaded;
  if (platform::Error err = platform::json::Decode(*plain, loaded)) {
    platform::LogError(err);
    return;
  }
  // Must precede start(), which sends n as its body and whose request is signed with n.Id.
  n = loaded;
  start();
}

// Stores the panel's text as received, without decoding it or setting n; only a later run() loads
// it.
void created() {
  int fd = ::open(kIdentityFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    platform::LogError(SysError("open"));
    return;
  }
  // A file left from an earlier install may be wider open than it should.
  ::fchmod(fd, 0600);
  const auto& cfg = platform::AppConfig::Global();
  std::map<std::string, std::string> body{{"host", settings.host},
                                          {"name", cfg.String("name")},
                                          {"port_end", cfg.String("portEnd")},
                                          {"port_start", cfg.String("portStart")}};
  Resp resp;
  if (PostError err = Post(settings.masterHost + std::string(kConnectPath), body, resp)) {
    platform::LogError(err);
  } else if (resp.Code == 200) {
    size_t off = 0;
    // write may accept fewer bytes than offered, so off advances by the accepted count.
    while (off < resp.Data.size()) {
      ssize_t w = ::write(fd, resp.Data.data() + off, resp.Data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        platform::LogError(SysError("write"));
        break;
      }
      off += static_cast<size_t>(w);
    }
  } else {
    platform::LogError(Refusal(kConnectPath, resp.Code, resp.Msg));
  }
  CloseFile(fd);
}

void start() {
  Resp resp;
  if (PostError err = Post(settings.masterHost + std::string(kStartPath), n, resp)) {
    platform::LogError(err);
  } else if (resp.Code != 200) {
    platform::LogError(Refusal(kStartPath, resp.Code, resp.Msg));
  }
}

}  // namespace master
