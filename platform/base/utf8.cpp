/*
 * Decodes and encodes UTF-8 under RFC 3629 rules and answers White_Space and simple lower-case
 * questions from the generated tables. DecodeRune is the base step: it reports each invalid byte
 * as {kRuneError, 1}. TrimUnicodeSpace, LowerText and IsValidUtf8 can therefore walk any byte
 * string one rune or one bad byte at a time.
 */
#include "platform/base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace qv {

namespace {

// A run of code points first..last, inclusive, whose lower case is r + delta. Only every step-th
// point from `first` is mapped; for example with first 0x100, step 2 and delta 1, 0x100 maps to
// 0x101 and 0x101 is left unchanged. step must be nonzero.
struct LowerRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint32_t step;
};

#include "platform/base/unicode_tables.inc"

}  // namespace

const char* const kUnicodeVersion = QV_UNICODE_VERSION;

bool IsUnicodeSpace(char32_t r) {
  // The early `return false` requires the ranges to be ascending and non-overlapping.
  for (const auto& range : kWhiteSpaceRanges) {
    if (r < range[0]) return false;
    if (r <= range[1]) return true;
  }
  return false;
}

char32_t SimpleLower(char32_t r) {
  // ASCII fast path, which avoids the table search.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // The last run starting at or before r.
  const auto* it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), r,
                                    [](char32_t v, const LowerRun& run) { return v < run.first; });
  // r lies below every run, so it has no mapping.
  if (it == std::begin(kLowerRuns)) return r;
  const LowerRun& run = *std::prev(it);
  // Past the run's end, or between its mapped members, r maps to itself.
  if (r > run.last || (r - run.first) % run.step != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + run.delta);
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsUnicodeSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  // kRuneError is not White_Space, so an invalid byte stops trimming at either end.
  while (!s.empty()) {
    // Step back to the start of the last rune: at most 4 bytes, else the last byte alone.
    size_t start = s.size() - 1;
    // Backs over at most three continuation bytes; a longer tail of them cannot end one rune.
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    // If the bytes from `start` are not exactly one valid rune, as with a cut-off " x\xe3\x80",
    // the tail counts as a bad byte, so trimming stops there.
    if (d.size != s.size() - start) d = {kRuneError, 1};  // not one whole rune: a bad byte
    if (!IsUnicodeSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<uint8_t>(s[0]);
    if (b < 0x80) {
      out.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : s[0]);
      s.remove_prefix(1);
      continue;
    }
    // An invalid byte decodes as kRuneError with size 1, so each bad byte turns into its own
    // U+FFFD.
    const DecodedRune d = DecodeRune(s);
    AppendRune(out, SimpleLower(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<uint8_t>(s[0]);
  // Anything else is C0, C1, F5..FF or a stray continuation byte and falls to the error branch
  // below.
  if (b0 < 0x80) return {b0, 1};
  // Lead byte: sequence length and the allowed range of the second byte, which is where
  // overlong forms, surrogates and values past U+10FFFF are excluded.
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    // E0 needs a second byte of A0 or more, which rules out overlong three-byte forms. ED needs 9F
    // or less, which rules out surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    // F0 needs 90 or more, which rules out overlong four-byte forms. F4 needs 8F or less, which
    // keeps the value at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Truncated: the error still consumes only one byte, so the next byte is examined on its own.
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A genuine encoded U+FFFD has size 3; only size 1 marks an invalid byte.
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  if (!IsValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // Two bytes cover U+0080..U+07FF; for example, U+00A0 becomes 0xC2 0xA0.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace qv
