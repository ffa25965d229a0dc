#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace platform {
namespace {

std::string SysError(std::string_view op, const std::string& path) {
  // Appended one by one: GCC 12 at -O3 misreads a chain of + as an overlapping copy.
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errno);
  return text;
}

// Writes all of `data`, going on after short writes and interruptions.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a link planted at the temporary name is never written through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error(SysError("open", tmp));
  // A file left from an earlier run may have been created wider open.
  bool ok = ::fchmod(fd, mode) == 0;
  std::string failed = ok ? "" : SysError("chmod", tmp);
  if (ok && !(ok = WriteAll(fd, content))) failed = SysError("write", tmp);
  if (ok && !(ok = ::fsync(fd) == 0)) failed = SysError("fsync", tmp);
  if (::close(fd) != 0 && ok) {
    ok = false;
    failed = SysError("close", tmp);
  }
  if (ok && !(ok = ::rename(tmp.c_str(), path.c_str()) == 0)) failed = SysError("rename", tmp);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Error(failed);
  }
  // The rename is durable once the folder's entry is on disk.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error(SysError("open", dir.string()));
  const bool synced = ::fsync(dfd) == 0;
  const std::string sync_error = synced ? "" : SysError("fsync", dir.string());
  ::close(dfd);
  return synced ? Error() : Error(sync_error);
}

ReadError ReadFile(const std::string& path, std::string& content, std::size_t max_bytes) {
  // Not a link's target, and no wait at the open of a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const bool not_found = errno == ENOENT;
    if (errno == ELOOP) return ReadError(path + ": a link, not a regular file", false);
    return ReadError(SysError("open", path), not_found);
  }
  struct stat st{};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = SysError("stat", path);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = path + ": not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    refusal = path + ": larger than " + std::to_string(max_bytes) + " bytes";
  }
  if (!refusal.empty()) {
    ::close(fd);
    return ReadError(std::move(refusal), false);
  }
  content.clear();
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ReadError err(SysError("read", path), false);
      ::close(fd);
      return err;
    }
    if (got == 0) break;
    content.append(buf, static_cast<size_t>(got));
    if (content.size() > max_bytes) {  // it grew while read
      ::close(fd);
      return ReadError(path + ": larger than " + std::to_string(max_bytes) + " bytes", false);
    }
  }
  ::close(fd);
  return ReadError();
}

}  // namespace platform
