// Messages to the service manager (the sd_notify protocol, written
// directly): one datagram per message to the AF_UNIX socket that
// NOTIFY_SOCKET names, a path or, starting with "@", an abstract name.
//
//   platform::ServiceNotify("READY=1");
//
// Thread safety: any thread; each message uses a socket of its own. Errors:
// a socket that can't be reached or a name that can't be one; without
// NOTIFY_SOCKET there is no manager to tell, and no error.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace platform {

Error ServiceNotify(std::string_view state);

// How often to send "WATCHDOG=1": half of WATCHDOG_USEC, when it is set to
// a positive number and WATCHDOG_PID, if set, names this process.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace platform
