// Text forms of durations: "1h2m3.5s", "300ms", "1.5µs", "0s".
#pragma once

#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace qv {

// Hours, minutes and seconds with a fraction ("72h3m0.5s", "-1h0m0s"), or for less than a second
// the largest of ms, µs (U+00B5) and ns that keeps the integer part non-zero ("1.5µs", "300ms");
// zero is "0s". Trailing zeros of a fraction are dropped.
std::string FormatDuration(Duration d);

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit:
// "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m", "h" — "300ms", "-1.5h", "2h45m". A bare
// "0" is zero. Fails with `time: invalid duration "x"`, `time: missing unit in duration "1"` or
// `time: unknown unit "d" in duration "1d"`; values beyond about 292 years are invalid.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace qv
