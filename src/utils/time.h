// Points in time and the parser of the seven time layouts that request
// parameters use. Values and pure functions; TimeParser reads the process's
// local time zone (TZ), so it is as thread-safe as localtime_r: safe from any
// thread once the zone is set up, which start-up does before threads exist.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace utils {

// A civil reading of a point in time: proleptic Gregorian calendar, years 0
// to 9999 as written (year 0 is the year before year 1).
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// A point in time together with the UTC offset it was read at. Ordering and
// equality compare the instant only (sec, then nsec); `offset` says how the
// time reads, not when it is.
struct Time {
  int64_t sec = 0;     // seconds since 1970-01-01T00:00:00Z; negative before
  int32_t nsec = 0;    // 0..999,999,999
  int32_t offset = 0;  // seconds east of UTC

  // 00:00:00 UTC on 1 January of year 1, the result for texts too short to
  // hold a time.
  static Time Zero();
  bool IsZero() const { return *this == Zero() && offset == 0; }

  // The reading at `offset`.
  CivilTime Civil() const;

  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
};

// Seconds since the epoch of a civil time read at UTC (years -32767 to 32767).
int64_t CivilToUnix(const CivilTime& c);

// The instant that the civil time `c` names in the process's local zone, by
// the zone database as localtime_r applies it (time_t is 64-bit, so every
// year from 0 to 9999 is looked up the same way). A reading that a zone
// change skips moves forward by the gap; a repeated one is its first
// occurrence. Before a zone's first recorded change its earliest standard
// offset applies (local mean time for most zones, +08:05:43 in
// Asia/Shanghai), so year 0 is well defined.
Time LocalTime(const CivilTime& c, int32_t nsec = 0);

// Parses `value` by the layout that its byte length and last byte choose:
//   >= 25 bytes               YYYY-MM-DDThh:mm:ss and "Z" or ±hh:mm, first 25 bytes
//   < 25, ends in z or Z      the same with an optional .fraction or ,fraction
//                             after the seconds, the whole text
//   19..24, holds a "T"       YYYY-MM-DDThh:mm:ss, first 19 bytes, local time
//   19..24, no "T"            YYYY-MM-DD hh:mm:ss, first 19 bytes, local time
//   16..18                    YYYY-MM-DD hh:mm, first 16 bytes, local time
//   10..15                    YYYY-MM-DD, first 10 bytes, local midnight
//   8..9                      hh:mm:ss, first 8 bytes, on 1 January of year 0, local
//   0..7                      the zero time, no error
// Fields have exactly as many digits as their letters; ranges are checked,
// days per month included. Errors name the layout and the offending part.
platform::Result<Time> TimeParser(std::string_view value);

}  // namespace utils
