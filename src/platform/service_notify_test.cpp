/*
 * Drives the notification functions through the real environment variables, with a receiving
 * socket standing in for the service manager. Each test sets the variables it needs, and the
 * fixture clears them afterwards.
 */
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/notify_socket.h"

namespace platform {
namespace {

class ServiceNotifyTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, and NoManagerIsNoErrorAndABadNameIsOne begins by
  // relying on NOTIFY_SOCKET being unset.
  void TearDown() override {
    for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(v);
  }
};

TEST_F(ServiceNotifyTest, SendsOneDatagramToAPathOrAnAbstractName) {
  // The process id keeps test processes running side by side from using the same socket.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tolvek-notify-" + std::to_string(getpid())))
          .string();
  const std::string abstract = "@tolvek-notify-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    testing_support::NotifySocket manager(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_FALSE(ServiceNotify("READY=1"));
    EXPECT_FALSE(ServiceNotify("STOPPING=1"));
    // Both messages were sent before the first is read: they wait in the receiver's queue and
    // arrive as two separate datagrams, in order.
    EXPECT_EQ(manager.Receive(std::chrono::seconds(5)), "READY=1");
    EXPECT_EQ(manager.Receive(std::chrono::seconds(5)), "STOPPING=1");
  }
}

TEST_F(ServiceNotifyTest, NoManagerIsNoErrorAndABadNameIsOne) {
  EXPECT_FALSE(ServiceNotify("READY=1"));
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(ServiceNotify("READY=1"));
  // The first two fail on their first character and the third is too long for sun_path. The last
  // is well formed and fails only when the datagram is sent.
  const std::string names[] = {"relative/path", "vsock:2:1234", "/" + std::string(200, 'x'),
                               "/nonexistent-tolvek-dir/notify"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(ServiceNotify("READY=1"));
  }
}

TEST_F(ServiceNotifyTest, WatchdogAtHalfThePeriodForThisProcessOnly) {
  using std::chrono::microseconds;
  struct Case {
    const char* usec;
    std::string pid;  // empty: unset
    std::optional<microseconds> interval;
  };
  const std::string self = std::to_string(getpid());
  // "0" and "-5" are numbers but not positive; "30s" isn't a number as a whole.
  const Case cases[] = {
      {"30000000", "", microseconds(15000000)},
      {"30000000", self, microseconds(15000000)},
      {"30000000", std::to_string(getpid() + 1), std::nullopt},
      {"", "", std::nullopt},
      {"0", "", std::nullopt},
      {"-5", "", std::nullopt},
      {"30s", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec) + " pid " + c.pid);
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid.empty()) {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    EXPECT_EQ(WatchdogInterval(), c.interval);
  }
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(WatchdogInterval(), std::nullopt);
}

}  // namespace
}  // namespace platform
