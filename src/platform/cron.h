// A cron schedule with a seconds field, evaluated in the local time zone.
//
// Six fields separated by blanks: second (0-59), minute (0-59), hour (0-23),
// day of month (1-31), month (1-12), day of week (0-6, 0 = Sunday; 7 is
// Sunday too). Each field is a comma-separated list of items; an item is
// "*" or "?" (every value), "a", "a-b", and any of these followed by "/n"
// (every n-th value from the start; "a/n" runs from a to the field's end).
// When both day fields are restricted (neither starts with "*" or "?"), a
// day matches when either field does; otherwise both must.
//
// Errors: Parse names the bad field. A parsed schedule is an immutable value,
// safe to use from any number of threads.
#pragma once

#include <bitset>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

class CronSchedule {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static Result<CronSchedule> Parse(std::string_view expr);

  // The first moment strictly after `after` (whole seconds, local time) that
  // matches; nothing when no moment within the next ten years does (for
  // example "0 0 0 31 2 *").
  std::optional<TimePoint> Next(TimePoint after) const;

  // Whether the local time `tm` matches, seconds included.
  bool Matches(const struct tm& tm) const;

  const std::string& Text() const { return text_; }

 private:
  bool DayMatches(const struct tm& tm) const;

  std::string text_;
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;    // 1-31
  std::bitset<13> months_;  // 1-12
  std::bitset<7> weekdays_;
  bool days_any_ = false;      // day of month given as "*" or "?"
  bool weekdays_any_ = false;  // day of week given as "*" or "?"
};

}  // namespace platform
