// RFC 3339 time texts of the JSON layer.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <type_traits>

#include "platform/json.h"

namespace platform::json {
namespace {

// The `count` decimal digits at `pos`, or -1.
int Digits(std::string_view s, size_t pos, size_t count) {
  // A field that runs past the end gives -1, so a caller that got a number back knows that the
  // text reaches at least to pos + count.
  if (pos + count > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatTime(Time t) {
  using namespace std::chrono;
  // Whole seconds and the nanoseconds after them, in integers: converting
  // the seconds back to a nanosecond count overflows near Time::min().
  const int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = count / 1'000'000'000;
  int64_t nanos = count % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. For -750,000,000 ns
  // it gives 0 s and -750,000,000 ns; the borrow makes that -1 s and 250,000,000 ns, printed as
  // 23:59:59.25.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f(frac);
    // Cuts trailing zeros: ".500000000" becomes ".5". As nanos isn't 0, a digit always remains
    // after the point.
    out += f.substr(0, f.find_last_not_of('0') + 1);
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // Split without its sign, which is printed apart: -12600 s gives 3 h and 30 min, so "-03:30".
    const long a = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                      a % 3600 / 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  const Error bad("json: cannot parse time \"" + std::string(s) + "\" as RFC 3339");
  const int y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  const int h = Digits(s, 11, 2), mi = Digits(s, 14, 2), se = Digits(s, 17, 2);
  // The digit checks must come first. A valid se means at least 19 characters, which makes the
  // fixed positions below readable.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      // Digits past the ninth are counted but dropped, so a longer fraction is cut, not rounded.
      // The loop after this one scales a short one up: .5 becomes 500,000,000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    if (digits == 0) return bad;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int oh = Digits(s, i + 1, 2), om = Digits(s, i + 4, 2);
    // As above, a valid om proves that s[i + 3] exists.
    if (oh < 0 || om < 0 || s[i + 3] != ':' || oh > 23 || om > 59) return bad;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    i += 6;
  } else {
    return bad;
  }
  if (i != s.size()) return bad;
  // A Time counts nanoseconds in 64 bits, about 292 years either side of
  // 1970; a text beyond that is refused rather than wrapped around.
  static_assert(std::is_same_v<Time::duration, nanoseconds>);
  int64_t secs =
      sys_days(ymd).time_since_epoch().count() * int64_t{86400} + h * 3600 + mi * 60 + se - offset;
  int64_t ns = nanos;
  // Time::min() splits into -9223372037 s and 145224192 ns, and those seconds alone overflow as
  // nanoseconds. Moved to -9223372036 s and -854775808 ns, both the product and the sum fit.
  if (secs < 0 && ns > 0) {  // the most negative count needs the borrow
    ++secs;
    ns -= 1'000'000'000;
  }
  int64_t count = 0;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, ns, &count)) {
    return Error(bad.Text() + ": out of range");
  }
  return Time(nanoseconds(count));
}

}  // namespace platform::json
