/*
 * Tells a service manager about state changes and works out how often to report being alive. Both
 * functions read the environment anew on each call and keep nothing between calls.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/config.h"

namespace platform {

Error ServiceNotify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return Error();
  const std::string_view name = env;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = name[0] == '@';
  // A path keeps room for its terminating zero; an abstract name is counted exactly.
  const size_t room = abstract ? sizeof addr.sun_path : sizeof addr.sun_path - 1;
  if ((name[0] != '/' && !abstract) || name.size() > room) {
    return Error("NOTIFY_SOCKET: not a socket path or abstract name");
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (abstract) addr.sun_path[0] = '\0';
  // The length delimits an abstract name, so a counted terminator would name a different socket.
  // The zero byte takes the place of the "@", leaving the size unchanged: "@abc" counts 4 bytes,
  // the path "/a/b" counts 5.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("NOTIFY_SOCKET: socket: ") + std::strerror(errno));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), len);
  // close may overwrite errno, so sendto's value is saved first.
  const int sent_errno = errno;
  ::close(fd);
  if (sent < 0) return Error(std::string("NOTIFY_SOCKET: send: ") + std::strerror(sent_errno));
  return Error();
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  const std::optional<int64_t> period = ParseInt64(usec ? usec : "");
  if (!period || *period <= 0) return std::nullopt;
  const char* pid = std::getenv("WATCHDOG_PID");
  // Child processes inherit the environment, so the pid tells whether the watchdog setting was
  // meant for this process.
  if (pid != nullptr && *pid != '\0' && ParseInt64(pid) != static_cast<int64_t>(::getpid())) {
    return std::nullopt;
  }
  return std::chrono::microseconds(*period / 2);
}

}  // namespace platform
