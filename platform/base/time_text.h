// RFC 3339 time text with the exact forms the daemon and its peers exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace qv {

// A point in time with the UTC offset it was written with (a fixed zone), covering years 0001-9999.
// Default value is the zero time 0001-01-01T00:00:00Z.
struct OffsetTime {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC

  // Exact for every qv::Time, Time::min() and Time::max() included.
  static OffsetTime FromTime(Time t, int32_t offset_seconds = 0);
  // The same instant as a qv::Time, which spans only about 1677-2262 (nanoseconds in 64 bits):
  // an instant outside that, such as the zero time, is an error, never a clamped value that
  // would compare or subtract wrongly.
  Result<Time> ToTime() const;
  // The zero instant, whatever the offset.
  bool IsZero() const;
  // Same instant and same offset.
  bool operator==(const OffsetTime&) const = default;
  bool SameInstant(const OffsetTime& o) const;
};

// "2006-01-02T15:04:05.999999999Z07:00": the fraction to nanoseconds with trailing zeros (and a
// bare '.') dropped, "Z" for offset 0, else "+hh:mm"/"-hh:mm".
std::string FormatRFC3339Nano(const OffsetTime& t);
std::string FormatRFC3339Nano(Time t);  // UTC

// Parses RFC 3339 strictly: four-digit year, two-digit fields, upper-case "T", an optional
// fraction after '.' (any number of digits, kept to nanoseconds), "Z" or ±hh:mm. Field ranges
// are checked, day-of-month against the month and leap years; the offset is kept. Lower-case
// "t"/"z" (which RFC 3339 allows as an option) and a leap second ":60" are rejected, matching
// what our peers produce and accept. Errors quote the input, e.g.
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<OffsetTime> ParseRFC3339(std::string_view text);

// The civil date of a count of days since 1970-01-01, and back (proleptic Gregorian).
struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
CivilDate CivilFromDays(int64_t days);
int64_t DaysFromCivil(int64_t year, int month, int day);
int DaysInMonth(int64_t year, int month);

// Quotes text the way time-text error messages do: ASCII kept (with '"' and '\' escaped), every
// other byte of a non-ASCII or control character as \xNN.
std::string QuoteTimeText(std::string_view s);

}  // namespace qv
