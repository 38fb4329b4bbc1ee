// UTF-8 decoding and encoding with the strict rules of RFC 3629 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t size;    // bytes consumed: 1 for an invalid sequence, 0 only for empty input
};

// Decodes the first rune of s. An invalid or truncated sequence yields {kRuneError, 1}, so a
// caller stepping by size visits each bad byte once.
DecodedRune DecodeRune(std::string_view s);

// True when the whole text is valid UTF-8.
bool IsValidUtf8(std::string_view s);

// True for code points that UTF-8 may encode (not surrogates, not above kMaxRune).
constexpr bool IsValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends the UTF-8 encoding of r; an invalid rune is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The Unicode version of the tables below (generated from the Unicode Character Database by
// scripts/gen-unicode-tables), so they never depend on the process locale.
extern const char* const kUnicodeVersion;

// The White_Space property.
bool IsUnicodeSpace(char32_t r);
// The simple (one-to-one) lower-case mapping; r itself when it has none.
char32_t SimpleLower(char32_t r);

// Without leading and trailing White_Space runes. An invalid byte is not space.
std::string_view TrimUnicodeSpace(std::string_view s);
// Each rune mapped by SimpleLower; every invalid byte becomes U+FFFD.
std::string LowerText(std::string_view s);

}  // namespace qv
