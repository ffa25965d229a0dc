// The time parsers: utils::TimeParser (request parameters, seven layouts)
// and the RFC 3339 reader and writer of JSON records.
//
// Input: a zone byte (UTC, Asia/Shanghai, America/New_York, Europe/London,
// Australia/Lord_Howe), then the text. A parsed time is checked against the
// C library's reading of the same instant in that zone: a zoned text reads
// back as written; a local one names the earliest instant that reads as
// written, or, when the zone skips that reading, a later one.
#include <ctime>

#include "fuzz/fuzz_util.h"
#include "platform/json.h"
#include "utils/time.h"

namespace {

constexpr const char* kZones[] = {"UTC", "Asia/Shanghai", "America/New_York", "Europe/London",
                                  "Australia/Lord_Howe"};

void UseZone(const char* zone) {
  static const char* current = nullptr;
  if (current == zone) return;
  setenv("TZ", zone, 1);
  tzset();
  current = zone;
}

int Num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
  return v;
}

// The C library's reading of `sec` in the current zone.
utils::CivilTime LibcCivil(int64_t sec, long* offset = nullptr) {
  const time_t t = static_cast<time_t>(sec);
  std::tm tm{};
  FUZZ_CHECK(localtime_r(&t, &tm) != nullptr);
  if (offset) *offset = tm.tm_gmtoff;
  return {int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The earliest instant that reads as `c` locally, if any; offsets are those
// in force within a day of the reading taken as UTC.
std::optional<int64_t> EarliestLocal(const utils::CivilTime& c) {
  const int64_t as_utc = utils::CivilToUnix(c);
  std::optional<int64_t> best;
  for (int64_t h = -27; h <= 27; ++h) {
    long offset = 0;
    LibcCivil(as_utc + h * 3600, &offset);
    const int64_t candidate = as_utc - offset;
    if (LibcCivil(candidate) == c && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  UseZone(kZones[in.Byte() % std::size(kZones)]);
  const std::string text = in.Rest();
  const std::size_t n = text.size();

  const platform::Result<utils::Time> t = utils::TimeParser(text);
  const bool zoned = n >= 25 || (n > 0 && (text.back() == 'Z' || text.back() == 'z'));
  if (n < 8 && !zoned) FUZZ_CHECK(t && t->IsZero());
  if (t && (n >= 8 || zoned)) {
    FUZZ_CHECK(t->nsec >= 0 && t->nsec < 1'000'000'000);
    const utils::CivilTime civil = t->Civil();
    utils::CivilTime written{0, 1, 1, 0, 0, 0};
    if (n >= 10) {
      written.year = Num(text, 0, 4);
      written.month = Num(text, 5, 2);
      written.day = Num(text, 8, 2);
    }
    if (zoned || n >= 16) {
      written.hour = Num(text, 11, 2);
      written.minute = Num(text, 14, 2);
    }
    if (zoned || n >= 19) written.second = Num(text, 17, 2);
    if (n < 10) {
      written.hour = Num(text, 0, 2);
      written.minute = Num(text, 3, 2);
      written.second = Num(text, 6, 2);
    }
    if (zoned) {
      FUZZ_CHECK(civil == written);
      FUZZ_CHECK(t->offset > -86400 && t->offset < 86400);
    } else {
      long offset = 0;
      FUZZ_CHECK(LibcCivil(t->sec, &offset) == civil && offset == t->offset);
      const std::optional<int64_t> earliest = EarliestLocal(written);
      if (earliest) {
        FUZZ_CHECK(t->sec == *earliest);
      } else {
        const int64_t ahead = utils::CivilToUnix(civil) - utils::CivilToUnix(written);
        FUZZ_CHECK(ahead > 0 && ahead <= 3 * 3600);
      }
    }
  }

  // RFC 3339 in JSON: what reads, writes back and reads again the same,
  // when the zone's offset then is whole minutes and the year has 4 digits.
  const platform::Result<platform::json::Time> j = platform::json::ParseTime(text);
  if (j) {
    const std::string written = platform::json::FormatTime(*j);
    long offset = 0;
    const int64_t ns = j->time_since_epoch().count();
    const int64_t secs = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
    const utils::CivilTime c = LibcCivil(secs, &offset);
    if (offset % 60 == 0 && c.year >= 0 && c.year <= 9999) {
      const platform::Result<platform::json::Time> back = platform::json::ParseTime(written);
      FUZZ_CHECK(back && *back == *j);
    }
  }
  return 0;
}
