/*
 * Checks the console log at three depths: the text of one entry built from fixed parts, the path
 * from a log call through WriteLog to a captured sink, and the real writer on a redirected
 * standard output with many threads. The fixture pins the time zone to UTC and afterwards restores
 * zone, sink and file-line switch, which belong to the whole process and would otherwise leak into
 * later tests.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using std::chrono::system_clock;

// Fixes the local time zone for the test's lifetime.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  // The sink set by StartCapture holds a pointer to this fixture, so it has to go before the
  // fixture is destroyed.
  void TearDown() override {
    SetLogSink(nullptr);
    SetLogFileLineNum(true);
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Captures the entries written while it lives.
  std::vector<std::string> Capture() {
    // Returns a copy made under the lock, so the caller can read it while entries still arrive.
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void StartCapture() {
    SetLogSink([this](std::string_view e) {
      std::lock_guard lock(mutex_);
      entries_.emplace_back(e);
    });
  }

  std::optional<std::string> saved_tz_;
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// 2026-03-04 05:06:07.089 UTC
const system_clock::time_point kWhen =
    system_clock::from_time_t(1772600767) + std::chrono::milliseconds(89);

TEST_F(LogTest, EntryShape) {
  EXPECT_EQ(FormatLogEntry(LogLevel::kError, kWhen, "node.cpp", 42, "boom 1", true),
            "2026/03/04 05:06:07.089 \x1b[1;31m[E]\x1b[0m [node.cpp:42]  boom 1\n\n");
  EXPECT_EQ(FormatLogEntry(LogLevel::kError, kWhen, "node.cpp", 42, "boom 1", false),
            "2026/03/04 05:06:07.089 \x1b[1;31m[E]\x1b[0m  boom 1\n\n");
  // NO_COLOR: the same entry without the escape codes.
  EXPECT_EQ(FormatLogEntry(LogLevel::kError, kWhen, "node.cpp", 42, "boom 1", true, false),
            "2026/03/04 05:06:07.089 [E] [node.cpp:42]  boom 1\n\n");

  // Covers every level with the position switched off, so a changed letter or colour code shows up
  // here.
  struct Case {
    LogLevel level;
    const char* tag;
  } cases[] = {
      {LogLevel::kEmergency, "\x1b[1;37m[M]\x1b[0m"}, {LogLevel::kAlert, "\x1b[1;36m[A]\x1b[0m"},
      {LogLevel::kCritical, "\x1b[1;35m[C]\x1b[0m"},  {LogLevel::kError, "\x1b[1;31m[E]\x1b[0m"},
      {LogLevel::kWarning, "\x1b[1;33m[W]\x1b[0m"},   {LogLevel::kNotice, "\x1b[1;32m[N]\x1b[0m"},
      {LogLevel::kInfo, "\x1b[1;34m[I]\x1b[0m"},      {LogLevel::kDebug, "\x1b[1;44m[D]\x1b[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogEntry(c.level, kWhen, "a.cpp", 7, "m", false),
              std::string("2026/03/04 05:06:07.089 ") + c.tag + "  m\n\n");
  }
}

// Stamps of one second are made once per thread and kept: every other
// second, later or earlier, must be made anew, milliseconds included.
TEST_F(LogTest, StampFollowsEverySecond) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The order matters, as each stamp may reuse the one before. The second case shares its second
  // with the first, the fourth steps back after a later one, and the last lies 366 days on, which
  // is 5 March because no leap day falls between.
  const struct {
    system_clock::time_point when;
    const char* stamp;
  } cases[] = {
      {kWhen, "2026/03/04 05:06:07"},
      {kWhen + milliseconds(5), "2026/03/04 05:06:07"},
      {kWhen + seconds(1), "2026/03/04 05:06:08"},
      {kWhen, "2026/03/04 05:06:07"},
      {kWhen + std::chrono::hours(24 * 366), "2027/03/05 05:06:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogStamp(c.when, false), c.stamp);
  // kWhen carries 89 ms. Taking them off gives .000, adding 910 gives .999, and adding 911 makes
  // 1000, which must carry into the next second.
  EXPECT_EQ(LogStamp(kWhen - milliseconds(89), true), "2026/03/04 05:06:07.000");
  EXPECT_EQ(LogStamp(kWhen + milliseconds(910), true), "2026/03/04 05:06:07.999");
  EXPECT_EQ(LogStamp(kWhen + milliseconds(911), true), "2026/03/04 05:06:08.000");
}

TEST_F(LogTest, LocalTimeZone) {
  ::setenv("TZ", "XYZ-9", 1);  // nine hours east
  ::tzset();
  // Fifteen hours later is 20:06:07 UTC, and nine more for the zone cross midnight to 05:06:07 on
  // the 5th. The first 24 characters are the stamp and its blank.
  EXPECT_EQ(FormatLogEntry(LogLevel::kDebug, kWhen + std::chrono::hours(15), "a.cpp", 1, "m", false)
                .substr(0, 24),
            "2026/03/05 05:06:07.089 ");
}

TEST_F(LogTest, WriteLogStampsFileAndLine) {
  StartCapture();
  LogError("first", 1, 2.5, true);
  // Must stay directly below the LogError call: the entry carries the line of the call, and this
  // works it out as one less than its own.
  const unsigned line = __LINE__ - 1;
  SetLogFileLineNum(false);
  LogDebug("second");
  const std::vector<std::string> got = Capture();
  ASSERT_EQ(got.size(), 2u);
  // Looks for a part of the entry, since the stamp in front is the current time. The escape codes
  // are there only while NO_COLOR is unset or empty.
  EXPECT_NE(got[0].find("\x1b[1;31m[E]\x1b[0m [log_test.cpp:" + std::to_string(line) +
                        "]  first 1 2.5 true\n\n"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find("\x1b[1;44m[D]\x1b[0m  second\n\n"), std::string::npos) << got[1];
}

TEST_F(LogTest, MessageRules) {
  EXPECT_EQ(log_detail::Message("text"), "text");
  // A char and a bool are integral types too, so Text must test for them before its integer
  // branch; otherwise 'c' would print as 99 and false as 0.
  EXPECT_EQ(log_detail::Message(std::string("text"), "more", 3, 'c', false), "text more 3 c false");
  EXPECT_EQ(log_detail::Message(Error("bad thing"), "context"), "bad thing context");
  EXPECT_EQ(log_detail::Message(boost::system::error_code(boost::system::errc::connection_refused,
                                                          boost::system::generic_category())),
            "Connection refused");
  EXPECT_EQ(log_detail::Message(404, "not found"), "404 not found");
  EXPECT_EQ(log_detail::Message(std::string_view("sv"), -1L), "sv -1");
}

// Entries from many threads, written by the default standard-output writer
// into a file, each come out whole.
TEST_F(LogTest, ConcurrentEntriesNeverInterleave) {
  SetLogFileLineNum(false);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Empties the stdio buffer while the descriptor still points to the real output, or earlier test
  // output would end up in the file.
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  // The log writes to the descriptor and not through stdio, so swapping the descriptor is enough
  // to catch its entries.
  ASSERT_GE(::dup2(::fileno(file), STDOUT_FILENO), 0);

  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that a torn write would show.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) LogInfo(body, i);
    });
  }
  // All writers must be done before standard output is put back, or late entries would miss the
  // file.
  for (std::thread& th : threads) th.join();
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);

  std::string out;
  // The duplicated descriptor shares its position with the file, which now stands at the end of
  // what was written.
  std::rewind(file);
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
  std::fclose(file);

  int entries = 0;
  for (size_t pos = 0; pos < out.size(); ++entries) {
    const size_t end = out.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string entry = out.substr(pos, end - pos);
    pos = end + 2;
    const size_t body = entry.find("[I]\x1b[0m  ");
    ASSERT_NE(body, std::string::npos) << entry.substr(0, 80);
    // Nine characters are skipped: three for the tag, four for the colour reset and two blanks.
    const std::string message = entry.substr(body + 9);
    const char c = message[0];
    // The 3000 equal letters and the blank fill positions 0 to 3000, and from 3001 on only the
    // digits of the counter may follow. Text from another thread would break one of the two
    // checks.
    ASSERT_EQ(message.substr(0, 3001), std::string(3000, c) + " ") << entry.substr(0, 80);
    ASSERT_EQ(message.find_first_not_of("0123456789", 3001), std::string::npos);
  }
  // Whole entries alone don't prove that none was lost; 8 threads with 200 each must give 1600.
  EXPECT_EQ(entries, kThreads * kEach);
}

}  // namespace
}  // namespace platform
