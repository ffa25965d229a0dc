#include "utils/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using utils::CivilTime;
using utils::Time;
using utils::TimeParser;

// Runs a test in a chosen local zone and puts the process's zone back after.
class InZone : public ::testing::Test {
 protected:
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_ = [] {
    const char* tz = getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
};

constexpr int32_t kShanghai = 8 * 3600;
// Before its first recorded change the zone keeps local mean time, +08:05:43.
constexpr int32_t kShanghaiLmt = 8 * 3600 + 5 * 60 + 43;

TEST_F(InZone, TimeParserLayouts) {
  SetZone("Asia/Shanghai");
  struct Case {
    const char* in;
    bool ok;
    CivilTime want = {};  // the reading at `offset`
    int32_t nsec = 0;
    int32_t offset = 0;
  };
  const Case cases[] = {
      // 25 bytes or more: RFC 3339 on the first 25 bytes, zone as written.
      {"2021-06-01T08:00:00+08:00", true, {2021, 6, 1, 8, 0, 0}, 0, kShanghai},
      {"2021-06-01T08:00:00-03:30 and more", true, {2021, 6, 1, 8, 0, 0}, 0, -12600},
      {"2021-06-01T08:00:00.5+08:00", false},  // cut in the middle of the zone
      {"2021-06-01T08:00:00.1234Z", false},    // no fraction in this row
      {"2021-06-01T08:00:00+24:00", false},
      {"2021-06-01T08:00:00Z0123456", false},  // the first 25 bytes go past the zone
      {"2021-06-01T08:00:00 08:00", false},
      // Under 25 bytes ending in z or Z: RFC 3339 on the whole text.
      {"2021-06-01T08:00:00Z", true, {2021, 6, 1, 8, 0, 0}, 0, 0},
      {"2021-06-01T08:00:00.123Z", true, {2021, 6, 1, 8, 0, 0}, 123000000, 0},
      {"2021-06-01T08:00:00,5Z", true, {2021, 6, 1, 8, 0, 0}, 500000000, 0},
      {"2021-06-01T08:00:00z", false},  // only an upper-case Z is a zone
      {"2021-06-01T08:00:00.123z", false},
      {"2021-06-01T08:00:00ZZ", false},
      {"2021-06-01 08:00:00Z", false},
      {"08:30:00Z", false},
      {"abcZ", false},  // short, but the Z row comes first
      // 19 to 24 bytes: the first 19, with "T" or a blank as the text has.
      {"2021-06-01T08:00:00+0800", true, {2021, 6, 1, 8, 0, 0}, 0, kShanghai},
      {"2021-06-01 08:00:00", true, {2021, 6, 1, 8, 0, 0}, 0, kShanghai},
      {"2021-06-01 08:00:00.999", true, {2021, 6, 1, 8, 0, 0}, 0, kShanghai},
      {"2021-06-01 08:00:00 T", false},  // a "T" anywhere picks the T layout
      {"2021-06-01 24:00:00", false},
      {"2021-06-01 23:60:00", false},
      {"2021-06-01 23:59:60", false},
      {"2021-06-01 8:00:00 +", false},  // fields have their full width
      // 16 to 18 bytes: date, hours and minutes.
      {"2021-06-01 08:00", true, {2021, 6, 1, 8, 0, 0}, 0, kShanghai},
      {"2021-06-01 08:00:5", true, {2021, 6, 1, 8, 0, 0}, 0, kShanghai},
      {"2021-06-01T08:00", false},
      // 10 to 15 bytes: the date alone, at local midnight.
      {"2021-06-01 08", true, {2021, 6, 1, 0, 0, 0}, 0, kShanghai},
      {"2021-06-01", true, {2021, 6, 1, 0, 0, 0}, 0, kShanghai},
      {"2020-02-29", true, {2020, 2, 29, 0, 0, 0}, 0, kShanghai},
      {"2000-02-29", true, {2000, 2, 29, 0, 0, 0}, 0, kShanghai},
      {"0000-01-01", true, {0, 1, 1, 0, 0, 0}, 0, kShanghaiLmt},
      {"2021-02-29", false},
      {"1900-02-29", false},
      {"2021-04-31", false},
      {"2021-13-01", false},
      {"2021-00-10", false},
      {"2021-06-00", false},
      {"2021/06/01", false},
      {"21-06-01 08", false},
      // 8 or 9 bytes: time of day on 1 January of year 0, local.
      {"08:30:00", true, {0, 1, 1, 8, 30, 0}, 0, kShanghaiLmt},
      {"23:59:59x", true, {0, 1, 1, 23, 59, 59}, 0, kShanghaiLmt},
      {"20210601", false},
      {"24:00:00", false},
      // Fewer than 8 bytes: the zero time, no error.
      {"", true, {1, 1, 1, 0, 0, 0}, 0, 0},
      {"abc", true, {1, 1, 1, 0, 0, 0}, 0, 0},
      {"2021-06", true, {1, 1, 1, 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = TimeParser(c.in);
    ASSERT_EQ(got.Ok(), c.ok) << '"' << c.in << "\": " << got.Err().Text();
    if (!c.ok) {
      EXPECT_NE(got.Err().Text().find("parsing time \"" + std::string(c.in) + "\""),
                std::string::npos)
          << got.Err().Text();
      continue;
    }
    EXPECT_EQ(got->Civil(), c.want) << c.in;
    EXPECT_EQ(got->nsec, c.nsec) << c.in;
    EXPECT_EQ(got->offset, c.offset) << c.in;
    EXPECT_EQ(got->sec, utils::CivilToUnix(c.want) - c.offset) << c.in;
  }
}

TEST(Time, EpochAnchorsAndOrder) {
  EXPECT_EQ(utils::CivilToUnix({1970, 1, 1, 0, 0, 0}), 0);
  EXPECT_EQ(utils::CivilToUnix({2021, 6, 1, 8, 0, 0}), 1622534400);
  EXPECT_EQ(Time::Zero().sec, -62135596800);
  EXPECT_EQ(utils::CivilToUnix({0, 1, 1, 0, 0, 0}), -62167219200);  // 366 days earlier
  EXPECT_EQ(Time::Zero().Civil(), (CivilTime{1, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(Time::Zero().IsZero());

  // The same instant read at two offsets is one time.
  auto utc = TimeParser("2021-06-01T00:00:00Z");
  auto east = TimeParser("2021-06-01T08:00:00+08:00");
  auto later = TimeParser("2021-06-01T00:00:00.001Z");
  ASSERT_TRUE(utc.Ok() && east.Ok() && later.Ok());
  EXPECT_EQ(*utc, *east);
  EXPECT_LT(*utc, *later);
  EXPECT_LT(utils::LocalTime({0, 12, 31, 23, 0, 0}), Time::Zero());
  EXPECT_GT(*utc, Time::Zero());
}

TEST_F(InZone, LocalTimeAcrossDaylightSaving) {
  SetZone("Europe/Berlin");
  struct Case {
    CivilTime in;
    CivilTime reads;
    int32_t offset;
  };
  const Case cases[] = {
      {{2021, 1, 15, 12, 0, 0}, {2021, 1, 15, 12, 0, 0}, 3600},
      {{2021, 7, 15, 12, 0, 0}, {2021, 7, 15, 12, 0, 0}, 7200},
      // Skipped hour: moved forward by the gap.
      {{2021, 3, 28, 2, 30, 0}, {2021, 3, 28, 3, 30, 0}, 7200},
      {{2021, 3, 28, 1, 59, 59}, {2021, 3, 28, 1, 59, 59}, 3600},
      {{2021, 3, 28, 3, 0, 0}, {2021, 3, 28, 3, 0, 0}, 7200},
      // Repeated hour: its first occurrence, still on summer time.
      {{2021, 10, 31, 2, 30, 0}, {2021, 10, 31, 2, 30, 0}, 7200},
      {{2021, 10, 31, 3, 0, 0}, {2021, 10, 31, 3, 0, 0}, 3600},
  };
  for (const auto& c : cases) {
    Time t = utils::LocalTime(c.in);
    EXPECT_EQ(t.Civil(), c.reads) << c.in.month << "-" << c.in.day << " " << c.in.hour;
    EXPECT_EQ(t.offset, c.offset) << c.in.month << "-" << c.in.day << " " << c.in.hour;
  }
}

}  // namespace
