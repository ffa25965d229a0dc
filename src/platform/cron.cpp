#include "platform/cron.h"

#include <charconv>
#include <ctime>
#include <vector>

namespace platform {
namespace {

struct FieldRange {
  const char* name;
  int min;
  int max;
};

constexpr FieldRange kSecond{"second", 0, 59};
constexpr FieldRange kMinute{"minute", 0, 59};
constexpr FieldRange kHour{"hour", 0, 23};
constexpr FieldRange kDay{"day of month", 1, 31};
constexpr FieldRange kMonth{"month", 1, 12};
constexpr FieldRange kWeekday{"day of week", 0, 7};

std::optional<int> ParseNumber(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s.front() == '-') {
    return std::nullopt;
  }
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The values of one field as bits 0..max; an error text on failure.
Result<std::vector<bool>> ParseField(std::string_view field, const FieldRange& r) {
  auto bad = [&](std::string_view why) {
    return Error(std::string("bad ") + r.name + " field \"" + std::string(field) +
                 "\": " + std::string(why));
  };
  std::vector<bool> bits(static_cast<size_t>(r.max) + 1, false);
  for (std::string_view item : Split(field, ',')) {
    const size_t slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    int step = 1;
    if (slash != std::string_view::npos) {
      const std::optional<int> n = ParseNumber(item.substr(slash + 1));
      if (!n || *n < 1) return bad("step must be a positive number");
      step = *n;
    }
    int lo = r.min;
    int hi = r.max;
    if (range != "*" && range != "?") {
      const size_t dash = range.find('-');
      const std::optional<int> a = ParseNumber(range.substr(0, dash));
      if (!a) return bad("not a number");
      lo = *a;
      if (dash != std::string_view::npos) {
        const std::optional<int> b = ParseNumber(range.substr(dash + 1));
        if (!b) return bad("not a number");
        hi = *b;
      } else if (slash == std::string_view::npos) {
        hi = lo;
      }
      if (lo < r.min || hi > r.max) return bad("value out of range");
      if (lo > hi) return bad("range runs backwards");
    }
    for (int v = lo; v <= hi; v += step) bits[static_cast<size_t>(v)] = true;
  }
  return bits;
}

template <size_t N>
std::bitset<N> ToBits(const std::vector<bool>& v) {
  std::bitset<N> bits;
  for (size_t i = 0; i < N && i < v.size(); ++i) bits[i] = v[i];
  return bits;
}

bool IsAny(std::string_view field) { return field.starts_with('*') || field.starts_with('?'); }

std::time_t ToTimeT(CronSchedule::TimePoint t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Local midnight starting the day `days_ahead` after `tm`'s day, or, when
// `to_month` is set, the first day of the next month; mktime resolves local
// time gaps (a midnight that doesn't exist becomes the first moment after it).
std::time_t StartOfLater(const std::tm& tm, bool to_month) {
  std::tm next{};
  next.tm_year = tm.tm_year;
  next.tm_mon = to_month ? tm.tm_mon + 1 : tm.tm_mon;
  next.tm_mday = to_month ? 1 : tm.tm_mday + 1;
  next.tm_isdst = -1;
  return std::mktime(&next);
}

}  // namespace

Result<CronSchedule> CronSchedule::Parse(std::string_view expr) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && (expr[i] == ' ' || expr[i] == '\t')) ++i;
    const size_t start = i;
    while (i < expr.size() && expr[i] != ' ' && expr[i] != '\t') ++i;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  if (fields.size() != 6) {
    return Error("cron expression \"" + std::string(expr) + "\" needs 6 fields, has " +
                 std::to_string(fields.size()));
  }
  const FieldRange* ranges[6] = {&kSecond, &kMinute, &kHour, &kDay, &kMonth, &kWeekday};
  std::vector<bool> bits[6];
  for (size_t f = 0; f < 6; ++f) {
    Result<std::vector<bool>> parsed = ParseField(fields[f], *ranges[f]);
    if (!parsed) return parsed.Err();
    bits[f] = std::move(*parsed);
  }
  CronSchedule s;
  s.text_ = std::string(expr);
  s.seconds_ = ToBits<60>(bits[0]);
  s.minutes_ = ToBits<60>(bits[1]);
  s.hours_ = ToBits<24>(bits[2]);
  s.days_ = ToBits<32>(bits[3]);
  s.months_ = ToBits<13>(bits[4]);
  s.weekdays_ = ToBits<7>(bits[5]);
  if (bits[5][7]) s.weekdays_[0] = true;  // 7 is Sunday too
  s.days_any_ = IsAny(fields[3]);
  s.weekdays_any_ = IsAny(fields[5]);
  return s;
}

bool CronSchedule::DayMatches(const std::tm& tm) const {
  const bool day = days_[static_cast<size_t>(tm.tm_mday)];
  const bool weekday = weekdays_[static_cast<size_t>(tm.tm_wday)];
  if (days_any_ || weekdays_any_) return day && weekday;
  return day || weekday;
}

bool CronSchedule::Matches(const std::tm& tm) const {
  return months_[static_cast<size_t>(tm.tm_mon + 1)] && DayMatches(tm) &&
         hours_[static_cast<size_t>(tm.tm_hour)] && minutes_[static_cast<size_t>(tm.tm_min)] &&
         seconds_[static_cast<size_t>(tm.tm_sec % 60)];
}

std::optional<CronSchedule::TimePoint> CronSchedule::Next(TimePoint after) const {
  std::time_t t = ToTimeT(after) + 1;
  const std::time_t limit = t + std::time_t{10} * 366 * 24 * 3600;
  // Each step moves to the next candidate: to the next month or day by the
  // local calendar (mktime), past the rest of the hour or minute by absolute
  // time. Clock changes happen on the hour, so they can only fall at the end
  // of a skipped span, never inside it, and no matching moment is jumped.
  while (t <= limit) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    std::time_t next;
    if (!months_[static_cast<size_t>(tm.tm_mon + 1)]) {
      next = StartOfLater(tm, /*to_month=*/true);
    } else if (!DayMatches(tm)) {
      next = StartOfLater(tm, /*to_month=*/false);
    } else if (!hours_[static_cast<size_t>(tm.tm_hour)]) {
      next = t + (60 - tm.tm_min) * 60 - tm.tm_sec % 60;
    } else if (!minutes_[static_cast<size_t>(tm.tm_min)]) {
      next = t + 60 - tm.tm_sec % 60;
    } else if (!seconds_[static_cast<size_t>(tm.tm_sec % 60)]) {
      next = t + 1;
    } else {
      return std::chrono::system_clock::from_time_t(t);
    }
    // A calendar step that fails or doesn't move forward (an odd zone
    // rule) falls back to the next hour, so the search always advances.
    t = next > t ? next : t + 3600;
  }
  return std::nullopt;
}

}  // namespace platform
