/*
 * Checks CronSchedule by parsing expressions and comparing what Next returns with moments built
 * from local calendar fields. The fixture sets a fixed time zone with daylight saving, since both
 * Next and the helper Local go through the C library's local time. Local builds expected moments,
 * Show prints them for failure messages and Must parses expressions that have to be valid. The
 * zone is process-wide state, so it is put back after each test.
 */
#include "platform/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace platform {
namespace {

using TimePoint = CronSchedule::TimePoint;

// Runs each test in a zone with daylight saving: UTC+1, UTC+2 from the last
// Sunday of March 02:00 to the last Sunday of October 03:00.
class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the setenv that follows may invalidate the pointer
    // from getenv.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // An empty optional means TZ wasn't set, which differs from being set to empty text, so it is
  // unset again in that case. The tzset call makes the C library take up the restored zone.
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Takes ordinary year and month numbers and shifts them to what tm uses. With isdst at -1 mktime
  // works out whether summer time applies; 1 or 0 chooses between the two passes of the hour
  // repeated in autumn.
  static TimePoint Local(int y, int mo, int d, int h, int mi, int s, int isdst = -1) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = isdst;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }

  static std::string Show(std::optional<TimePoint> t) {
    if (!t) return "never";
    const std::time_t tt = std::chrono::system_clock::to_time_t(*t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    // The zone abbreviation is printed because the two 02:00 moments in October look the same
    // without it.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return buf;
  }

  static CronSchedule Must(const char* expr) {
    Result<CronSchedule> s = CronSchedule::Parse(expr);
    EXPECT_TRUE(s) << expr << ": " << s.Err().Text();
    // A parse failure is recorded but doesn't stop the test, so a valid every-second schedule is
    // returned to let the remaining checks run.
    return s ? *s : *CronSchedule::Parse("* * * * * *");
  }

  std::optional<std::string> saved_tz_;
};

TEST_F(CronTest, EveryFifthMinuteAtSecondZero) {
  const CronSchedule s = Must("0 */5 * * * *");
  // Next starts at 10:03:21, finds minute 3 unset, moves to 10:04:00 and then to 10:05:00, where
  // both minute and second match.
  std::optional<TimePoint> t = s.Next(Local(2026, 6, 1, 10, 3, 20));
  EXPECT_EQ(t, Local(2026, 6, 1, 10, 5, 0)) << Show(t);
  t = s.Next(*t);
  EXPECT_EQ(t, Local(2026, 6, 1, 10, 10, 0)) << Show(t);
  // Strictly after: a due moment itself, and a fraction past it, move on.
  EXPECT_EQ(s.Next(Local(2026, 6, 1, 10, 10, 0) + std::chrono::milliseconds(999)),
            Local(2026, 6, 1, 10, 15, 0));
  // The half second is floored away, so the search starts at 10:09:59 plus one second, which is
  // itself the match.
  EXPECT_EQ(s.Next(Local(2026, 6, 1, 10, 9, 59) + std::chrono::milliseconds(500)),
            Local(2026, 6, 1, 10, 10, 0));
  EXPECT_EQ(s.Next(Local(2026, 12, 31, 23, 57, 0)), Local(2027, 1, 1, 0, 0, 0));
}

TEST_F(CronTest, FieldForms) {
  const TimePoint from = Local(2026, 6, 1, 10, 3, 20);  // a Monday
  struct Case {
    const char* expr;
    TimePoint want;
  } cases[] = {
      {"* * * * * *", Local(2026, 6, 1, 10, 3, 21)},
      {"? * * * * ?", Local(2026, 6, 1, 10, 3, 21)},
      {"30 * * * * *", Local(2026, 6, 1, 10, 3, 30)},
      {"10,40 * * * * *", Local(2026, 6, 1, 10, 3, 40)},
      {"0 0 9-11 * * *", Local(2026, 6, 1, 11, 0, 0)},
      {"0 0 12-20/4 * * *", Local(2026, 6, 1, 12, 0, 0)},
      {"0 0 13-20/4 * * *", Local(2026, 6, 1, 13, 0, 0)},
      {"0 10/20 * * * *", Local(2026, 6, 1, 10, 10, 0)},
      {"0 50/20 * * * *", Local(2026, 6, 1, 10, 50, 0)},  // 50/20 is 50 alone
      {"0 0 0 * * 0", Local(2026, 6, 7, 0, 0, 0)},        // Sunday
      {"0 0 0 * * 7", Local(2026, 6, 7, 0, 0, 0)},        // Sunday too
      {"0 0 0 * * 5-7", Local(2026, 6, 5, 0, 0, 0)},
      {"0 0 0 15 * *", Local(2026, 6, 15, 0, 0, 0)},
      {"0 0 0 1 1 *", Local(2027, 1, 1, 0, 0, 0)},
      {"0 0 0 29 2 *", Local(2028, 2, 29, 0, 0, 0)},
      {"0 0 0 31 * *", Local(2026, 7, 31, 0, 0, 0)},
      // Both day fields restricted: either matches (the 15th, or a Friday).
      {"0 0 0 15 * 5", Local(2026, 6, 5, 0, 0, 0)},
      {"0 0 0 2 * 6", Local(2026, 6, 2, 0, 0, 0)},
      {"0 0 0 13 ? 5", Local(2026, 6, 5, 0, 0, 0)},
      {"0 0 0 13 2 5", Local(2027, 2, 5, 0, 0, 0)},
      // One of them given as "*" or "?": both must match.
      {"0 0 0 ? * 5", Local(2026, 6, 5, 0, 0, 0)},
      {"0 0 0 13 * */1", Local(2026, 6, 13, 0, 0, 0)},
      {"0 0 0 * 2 5", Local(2027, 2, 5, 0, 0, 0)},
      {"0  0\t0 * 2 5", Local(2027, 2, 5, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    const std::optional<TimePoint> got = Must(c.expr).Next(from);
    EXPECT_EQ(got, c.want) << c.expr << ": got " << Show(got) << ", want " << Show(c.want);
  }
}

TEST_F(CronTest, DaylightSavingChanges) {
  // 2026-03-29 02:00 CET jumps to 03:00 CEST; 2026-10-25 03:00 CEST back to 02:00 CET.
  const CronSchedule every5 = Must("0 */5 * * * *");
  // One minute after 01:59 CET the clock reads 03:00 CEST, which is minute 0 and so a match; no
  // time between 02:00 and 02:59 exists to be returned.
  EXPECT_EQ(every5.Next(Local(2026, 3, 29, 1, 58, 0)), Local(2026, 3, 29, 3, 0, 0));
  // On 29 March the local hours run 0, 1, 3, so hour 2 never comes up and the search goes on to
  // the 30th.
  const CronSchedule at0230 = Must("0 30 2 * * *");
  // The day without 02:30 is passed over.
  EXPECT_EQ(at0230.Next(Local(2026, 3, 28, 12, 0, 0)), Local(2026, 3, 30, 2, 30, 0));
  // Every wall-clock moment after the jump matches in order.
  const CronSchedule hourly = Must("0 0 * * * *");
  // The last argument picks the pass: 1 is 02:00 in summer time, 0 is 02:00 in winter time. Next
  // moves through hours in absolute seconds, so it meets both.
  std::optional<TimePoint> t = hourly.Next(Local(2026, 10, 25, 1, 30, 0));
  EXPECT_EQ(t, Local(2026, 10, 25, 2, 0, 0, 1)) << Show(t);
  t = hourly.Next(*t);
  EXPECT_EQ(t, Local(2026, 10, 25, 2, 0, 0, 0)) << Show(t);  // 02:00 again, an hour later
  t = hourly.Next(*t);
  EXPECT_EQ(t, Local(2026, 10, 25, 3, 0, 0)) << Show(t);
  // A daily time keeps its wall-clock time across the change.
  const CronSchedule daily = Must("0 0 12 * * *");
  // Only 22 hours pass between these two moments, so adding a fixed 24 hours to the previous day's
  // noon would land on 13:00.
  EXPECT_EQ(daily.Next(Local(2026, 3, 28, 13, 0, 0)), Local(2026, 3, 29, 12, 0, 0));
}

// Parse accepts these because each field is in range by itself; it doesn't compare day with month.
// Next gives up after about ten years of candidates instead of looping forever.
TEST_F(CronTest, ImpossibleScheduleEnds) {
  EXPECT_EQ(Must("0 0 0 31 2 *").Next(Local(2026, 1, 1, 0, 0, 0)), std::nullopt);
  EXPECT_EQ(Must("0 0 0 30 2 *").Next(Local(2026, 1, 1, 0, 0, 0)), std::nullopt);
}

// Covers a wrong number of fields, values just outside each range, backwards ranges, zero or
// missing steps, empty list items and names in place of numbers. "1-2-3" fails because everything
// after the first dash, "2-3", must be one number, and "-1" because nothing stands before its
// dash.
TEST_F(CronTest, RejectsBadExpressions) {
  for (const char* expr : {
           "",
           "* * * * *",
           "* * * * * * *",
           "60 * * * * *",
           "* 60 * * * *",
           "* * 24 * * *",
           "* * * 0 * *",
           "* * * 32 * *",
           "* * * * 0 *",
           "* * * * 13 *",
           "* * * * * 8",
           "-1 * * * * *",
           "5-1 * * * * *",
           "*/0 * * * * *",
           "*/ * * * * *",
           "/5 * * * * *",
           "1,,2 * * * * *",
           "a * * * * *",
           "1-2-3 * * * * *",
           "*-5 * * * * *",
           "* * * * JAN *",
       }) {
    EXPECT_FALSE(CronSchedule::Parse(expr)) << '"' << expr << '"';
  }
  // The seconds and minutes here are valid, so the error has to come from the third field and
  // carry that field's name.
  Result<CronSchedule> s = CronSchedule::Parse("0 */5 25 * * *");
  ASSERT_FALSE(s);
  EXPECT_NE(s.Err().Text().find("hour"), std::string::npos) << s.Err().Text();
}

}  // namespace
}  // namespace platform
