#include "platform/base/time_text.h"

#include <type_traits>

namespace qv {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Reads exactly n digits from the front of s.
bool TakeDigits(std::string_view& s, size_t n, int& out) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s, i)) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

Error CannotParse(std::string_view text, std::string_view rest, std::string_view elem) {
  return Error::New("parsing time " + QuoteTimeText(text) + " as " + QuoteTimeText(kLayout) +
                    ": cannot parse " + QuoteTimeText(rest) + " as " + QuoteTimeText(elem));
}

Error OutOfRange(std::string_view text, std::string_view what) {
  return Error::New("parsing time " + QuoteTimeText(text) + ": " + std::string(what) +
                    " out of range");
}

}  // namespace

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

std::string QuoteTimeText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

OffsetTime OffsetTime::FromTime(Time t, int32_t offset_seconds) {
  static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>);
  const int64_t ns = t.time_since_epoch().count();
  // Quotient and remainder first: flooring by multiplying back would overflow at Time::min().
  int64_t secs = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  OffsetTime o;
  o.unix_seconds = secs;
  o.nanos = static_cast<int32_t>(rem);
  o.offset_seconds = offset_seconds;
  return o;
}

Result<Time> OffsetTime::ToTime() const {
  // Before 1970 the fraction is taken from the next second up, so the instants just after
  // Time::min() do not overflow on the way.
  int64_t secs = unix_seconds;
  int64_t frac = nanos;
  if (secs < 0 && frac > 0) {
    ++secs;
    frac -= kNanosPerSecond;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, frac, &ns)) {
    return Error::New("time " + FormatRFC3339Nano(*this) + " is outside the range of Time");
  }
  return Time(std::chrono::nanoseconds(ns));
}

bool OffsetTime::IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

bool OffsetTime::SameInstant(const OffsetTime& o) const {
  return unix_seconds == o.unix_seconds && nanos == o.nanos;
}

std::string FormatRFC3339Nano(const OffsetTime& t) {
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  std::string out;
  out.reserve(35);
  if (date.year < 0) out.push_back('-');
  AppendDigits(out, date.year < 0 ? -date.year : date.year, 4);
  out.push_back('-');
  AppendDigits(out, date.month, 2);
  out.push_back('-');
  AppendDigits(out, date.day, 2);
  out.push_back('T');
  AppendDigits(out, secs / 3600, 2);
  out.push_back(':');
  AppendDigits(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, secs % 60, 2);
  if (t.nanos != 0) {
    std::string frac;
    AppendDigits(frac, t.nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    const int32_t minutes = (t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds) / 60;
    out.push_back(t.offset_seconds < 0 ? '-' : '+');
    AppendDigits(out, minutes / 60, 2);
    out.push_back(':');
    AppendDigits(out, minutes % 60, 2);
  }
  return out;
}

std::string FormatRFC3339Nano(Time t) { return FormatRFC3339Nano(OffsetTime::FromTime(t)); }

Result<OffsetTime> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto literal = [&](char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  };

  if (!TakeDigits(s, 4, year)) return CannotParse(text, s, "2006");
  if (!literal('-')) return CannotParse(text, s, "-");
  if (!TakeDigits(s, 2, month)) return CannotParse(text, s, "01");
  if (month < 1 || month > 12) return OutOfRange(text, "month");
  if (!literal('-')) return CannotParse(text, s, "-");
  if (!TakeDigits(s, 2, day)) return CannotParse(text, s, "02");
  // Any two-digit day passes here; the date as a whole is checked once the text is read.
  if (!literal('T')) return CannotParse(text, s, "T");
  if (!TakeDigits(s, 2, hour)) return CannotParse(text, s, "15");
  if (hour >= 24) return OutOfRange(text, "hour");
  if (!literal(':')) return CannotParse(text, s, ":");
  if (!TakeDigits(s, 2, minute)) return CannotParse(text, s, "04");
  if (minute >= 60) return OutOfRange(text, "minute");
  if (!literal(':')) return CannotParse(text, s, ":");
  if (!TakeDigits(s, 2, second)) return CannotParse(text, s, "05");
  if (second >= 60) return OutOfRange(text, "second");

  int32_t nanos = 0;
  if (s.size() >= 2 && s[0] == '.' && IsDigit(s, 1)) {
    size_t n = 1;
    int64_t scale = kNanosPerSecond;
    while (IsDigit(s, n)) {
      // Digits past nanoseconds are read and dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += static_cast<int32_t>((s[n] - '0') * scale);
      }
      ++n;
    }
    s.remove_prefix(n);
  }

  int32_t offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else {
    std::string_view rest = s;
    int oh = 0, om = 0;
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') {
      return CannotParse(text, rest, "Z07:00");
    }
    const bool neg = s[0] == '-';
    s.remove_prefix(1);
    if (!TakeDigits(s, 2, oh)) return CannotParse(text, rest, "Z07:00");
    s.remove_prefix(1);
    if (!TakeDigits(s, 2, om)) return CannotParse(text, rest, "Z07:00");
    if (oh >= 24) return OutOfRange(text, "timezone hour");
    if (om >= 60) return OutOfRange(text, "timezone minute");
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  if (!s.empty()) {
    return Error::New("parsing time " + QuoteTimeText(text) + ": extra text: " + QuoteTimeText(s));
  }
  if (day < 1 || day > DaysInMonth(year, month)) return OutOfRange(text, "day");

  OffsetTime t;
  t.unix_seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                   second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace qv
