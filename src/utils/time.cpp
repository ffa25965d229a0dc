/*
 * Turns request texts into instants. TimeParser picks a layout from the text's length and last
 * byte, and ParseWith runs one LayoutParser over the chosen part. The fields it returns become an
 * instant by subtracting the written zone offset or, when the layout has no zone, through
 * LocalTime's search of the zone database. The calendar and clock checks follow the last field, so
 * a parsed date is known to exist before it is converted. No state is kept between calls.
 */
#include "utils/time.h"

#include <time.h>

#include <chrono>
#include <string>

namespace utils {

namespace {

namespace chrono = std::chrono;

constexpr int64_t kSecondsPerDay = 86400;

// The result may be a date that doesn't exist, such as 30 February; Parse tests it with ok(),
// while CivilToUnix converts it untested.
chrono::year_month_day Date(const CivilTime& c) {
  return chrono::year(static_cast<int>(c.year)) / c.month / c.day;
}

CivilTime CivilFromUnix(int64_t t) {
  const chrono::sys_seconds at{chrono::seconds(t)};
  // floor rounds towards the past, so the clock part is never negative: t = -1 gives the day
  // before the epoch and 23:59:59, where truncation would give 1 January 1970 and minus one
  // second.
  const chrono::sys_days days = chrono::floor<chrono::days>(at);
  const chrono::year_month_day ymd(days);
  const chrono::hh_mm_ss clock(at - days);
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(clock.hours().count());
  c.minute = static_cast<int>(clock.minutes().count());
  c.second = static_cast<int>(clock.seconds().count());
  return c;
}

// The local zone's offset at instant `t`, from the zone database.
int32_t LocalOffsetAt(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  // localtime_r fails when the year doesn't fit struct tm; the reading then counts as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// A layout in the notation of the error texts; "Z" stands for the zone.
constexpr std::string_view kRfc3339 = "YYYY-MM-DDThh:mm:ssZ";
constexpr std::string_view kDateTimeT = "YYYY-MM-DDThh:mm:ss";
constexpr std::string_view kDateTime = "YYYY-MM-DD hh:mm:ss";
constexpr std::string_view kDateHourMinute = "YYYY-MM-DD hh:mm";
constexpr std::string_view kDate = "YYYY-MM-DD";
constexpr std::string_view kClock = "hh:mm:ss";

struct Fields {
  // A layout with only a clock leaves the date as it is here, and the month and day checks would
  // refuse zeros.
  CivilTime civil{0, 1, 1, 0, 0, 0};  // unset date parts: 1 January of year 0
  int32_t nsec = 0;
  // Set by Zone alone; ParseWith uses it to choose between the written offset and the local zone.
  bool has_zone = false;
  int32_t zone_offset = 0;
};

// Serves one Parse call, which uses up rest_. It holds views only, so the texts must outlive it.
class LayoutParser {
 public:
  LayoutParser(std::string_view whole, std::string_view text, std::string_view layout,
               bool allow_fraction)
      : whole_(whole), rest_(text), layout_(layout), allow_fraction_(allow_fraction) {}

  // Each letter group of the layout takes its digits from the front of rest_, and any other
  // character must match exactly. Case matters: MM is the month, mm the minute.
  platform::Result<Fields> Parse() {
    Fields f;
    std::string_view layout = layout_;
    while (!layout.empty()) {
      platform::Error err;
      if (layout.starts_with("YYYY")) {
        err = Number("YYYY", 4, f.civil.year);
        layout.remove_prefix(4);
      } else if (layout.starts_with("MM")) {
        err = Number("MM", 2, f.civil.month);
        layout.remove_prefix(2);
      } else if (layout.starts_with("DD")) {
        err = Number("DD", 2, f.civil.day);
        layout.remove_prefix(2);
      } else if (layout.starts_with("hh")) {
        err = Number("hh", 2, f.civil.hour);
        layout.remove_prefix(2);
      } else if (layout.starts_with("mm")) {
        err = Number("mm", 2, f.civil.minute);
        layout.remove_prefix(2);
      } else if (layout.starts_with("ss")) {
        err = Number("ss", 2, f.civil.second);
        // A missing fraction is no error and leaves nsec at 0.
        if (!err && allow_fraction_) Fraction(f.nsec);
        layout.remove_prefix(2);
      } else if (layout.front() == 'Z') {
        err = Zone(f);
        layout.remove_prefix(1);
      } else {
        if (rest_.empty() || rest_.front() != layout.front()) {
          err = CannotParse(std::string(1, layout.front()));
        } else {
          rest_.remove_prefix(1);
        }
        layout.remove_prefix(1);
      }
      if (err) return err;
    }
    // With "2021-06-01T08:00:00ZZ" the second Z is left over here.
    if (!rest_.empty()) {
      return platform::Error(Prefix() + ": extra text: \"" + std::string(rest_) + "\"");
    }
    // The month goes first because ok() would refuse month 13 too, and the error would then blame
    // the day.
    if (f.civil.month < 1 || f.civil.month > 12) return OutOfRange("month");
    if (!Date(f.civil).ok()) return OutOfRange("day");
    // Fields are read from digits alone and can't be negative, so upper bounds are enough. Second
    // 60 is refused.
    if (f.civil.hour > 23) return OutOfRange("hour");
    if (f.civil.minute > 59) return OutOfRange("minute");
    if (f.civil.second > 59) return OutOfRange("second");
    return f;
  }

 private:
  std::string Prefix() const {
    return "parsing time \"" + std::string(whole_) + "\" as \"" + std::string(layout_) + "\"";
  }
  platform::Error CannotParse(std::string_view element) const {
    return platform::Error(Prefix() + ": cannot parse \"" + std::string(rest_) + "\" as \"" +
                           std::string(element) + "\"");
  }
  platform::Error OutOfRange(std::string_view what) const {
    return platform::Error("parsing time \"" + std::string(whole_) + "\": " + std::string(what) +
                           " out of range");
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Exactly `digits` decimal digits.
  template <class Int>
  platform::Error Number(std::string_view element, size_t digits, Int& out) {
    // The length is checked before the loop indexes rest_.
    if (rest_.size() < digits) return CannotParse(element);
    Int v = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!IsDigit(rest_[i])) return CannotParse(element);
      v = static_cast<Int>(v * 10 + (rest_[i] - '0'));
    }
    // Written only once all digits have passed; on failure rest_ stays whole for the error text.
    out = v;
    rest_.remove_prefix(digits);
    return {};
  }

  // An optional ".ddd" or ",ddd" after the seconds; digits beyond the
  // ninth are read but don't count.
  void Fraction(int32_t& nsec) {
    // A separator with no digit after it isn't consumed, so in "08:00:00.Z" the zone step meets
    // the "." and fails.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !IsDigit(rest_[1])) return;
    size_t n = 1;
    int32_t v = 0;
    for (; n < rest_.size() && IsDigit(rest_[n]); ++n) {
      // n starts at 1, past the separator, so nine digits count and v stays within int32_t.
      if (n <= 9) v = v * 10 + (rest_[n] - '0');
    }
    // Scales to nanoseconds: ".123" ends with n = 4, and six multiplications turn 123 into
    // 123000000.
    for (size_t scale = n - 1; scale < 9; ++scale) v *= 10;
    nsec = v;
    rest_.remove_prefix(n);
  }

  // "Z" for UTC, or a sign and hh:mm. Only the upper-case letter counts.
  platform::Error Zone(Fields& f) {
    f.has_zone = true;
    if (!rest_.empty() && rest_.front() == 'Z') {
      f.zone_offset = 0;
      rest_.remove_prefix(1);
      return {};
    }
    constexpr std::string_view kElement = "Z or ±hh:mm";
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' ||
        !IsDigit(rest_[1]) || !IsDigit(rest_[2]) || !IsDigit(rest_[4]) || !IsDigit(rest_[5])) {
      return CannotParse(kElement);
    }
    const int hours = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    const int minutes = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    if (hours > 23 || minutes > 59) return OutOfRange("time zone offset");
    // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
    f.zone_offset = (rest_[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    rest_.remove_prefix(6);
    return {};
  }

  std::string_view whole_;
  std::string_view rest_;
  std::string_view layout_;
  bool allow_fraction_;
};

// `text` is the part to parse; `whole` only serves the error messages, which quote the full input.
platform::Result<Time> ParseWith(std::string_view whole, std::string_view text,
                                 std::string_view layout, bool allow_fraction = false) {
  auto f = LayoutParser(whole, text, layout, allow_fraction).Parse();
  if (!f) return f.Err();
  if (!f->has_zone) return LocalTime(f->civil, f->nsec);
  Time t;
  // A reading east of UTC is ahead of it, so 08:00 at +08:00 becomes 00:00 UTC.
  t.sec = CivilToUnix(f->civil) - f->zone_offset;
  t.nsec = f->nsec;
  t.offset = f->zone_offset;
  return t;
}

}  // namespace

Time Time::Zero() {
  Time t;
  t.sec = CivilToUnix(CivilTime{1, 1, 1, 0, 0, 0});
  return t;
}

CivilTime Time::Civil() const { return CivilFromUnix(sec + offset); }

int64_t CivilToUnix(const CivilTime& c) {
  const chrono::sys_days days(Date(c));
  // The 64-bit constant makes the product 64-bit even where the day count is a plain int.
  return days.time_since_epoch().count() * kSecondsPerDay + c.hour * 3600 + c.minute * 60 +
         c.second;
}

Time LocalTime(const CivilTime& c, int32_t nsec) {
  const int64_t as_utc = CivilToUnix(c);
  // The instant lies within a day of the reading taken as UTC, so the
  // offsets a day either side are those before and after any zone change
  // that concerns it. An offset fits when the instant it gives has it.
  const int32_t before = LocalOffsetAt(as_utc - kSecondsPerDay);
  const int32_t after = LocalOffsetAt(as_utc + kSecondsPerDay);
  // In Europe/Berlin 02:30 on 28 March 2021 is skipped: neither 3600 nor 7200 fits. With 3600 the
  // instant is 01:30 UTC, which reads 03:30.
  int32_t chosen = before;  // a skipped reading moves forward by the gap
  bool found = false;
  for (int32_t o : {before, LocalOffsetAt(as_utc), after}) {
    // Of two fitting offsets (a repeated hour) the larger gives the earlier
    // instant, the first occurrence.
    if (LocalOffsetAt(as_utc - o) == o && (!found || o > chosen)) {
      chosen = o;
      found = true;
    }
  }
  Time t;
  t.sec = as_utc - chosen;
  t.nsec = nsec;
  // Looked up again because for a skipped reading `chosen` is the offset before the change, 3600
  // in Berlin, while the instant has 7200.
  t.offset = LocalOffsetAt(t.sec);
  return t;
}

platform::Result<Time> TimeParser(std::string_view value) {
  const size_t n = value.size();
  if (n >= 25) return ParseWith(value, value.substr(0, 25), kRfc3339);
  // Tested before the shorter lengths, so "abcZ" is an error and not the zero time. A final "z"
  // comes here too, but Zone refuses it.
  if (n > 0 && (value.back() == 'Z' || value.back() == 'z')) {
    return ParseWith(value, value, kRfc3339, /*allow_fraction=*/true);
  }
  if (n >= 19) {
    // Searches the whole value, not just the 19 bytes parsed, so a "T" in the tail also selects
    // the T layout.
    const bool has_t = value.find('T') != std::string_view::npos;
    return ParseWith(value, value.substr(0, 19), has_t ? kDateTimeT : kDateTime);
  }
  if (n >= 16) return ParseWith(value, value.substr(0, 16), kDateHourMinute);
  if (n >= 10) return ParseWith(value, value.substr(0, 10), kDate);
  if (n >= 8) return ParseWith(value, value.substr(0, 8), kClock);
  return Time::Zero();
}

}  // namespace utils
