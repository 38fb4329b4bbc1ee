#include "platform/base/quote.h"

#include <algorithm>
#include <iterator>

#include "platform/base/utf8.h"

namespace qv {
namespace {

struct Range {
  char32_t lo, hi;
};

// Non-printable code points above U+00FF, sorted. Compact on purpose: every control, format,
// space, separator, surrogate, private-use and noncharacter code point is listed, and of the
// unassigned ones only whole empty blocks and a few well-known holes.
constexpr Range kNotPrintable[] = {
    {0x0378, 0x0379},   {0x0380, 0x0383},   {0x038B, 0x038B},   {0x038D, 0x038D},
    {0x03A2, 0x03A2},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// ASCII that may stand unquoted: printable except '"' and '=', and DEL; a backslash is
// handled by the caller.
bool SafeAscii(unsigned char c) { return c >= 0x21 && c <= 0x7F && c != '"' && c != '='; }

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  if (r > kMaxRune) return false;
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return r > it->hi;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view bytes = s.substr(0, d.size);
    s.remove_prefix(d.size);
    const char32_t r = d.rune;
    if (r == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b != '\\' && !SafeAscii(b)) return true;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError || IsSpaceRune(d.rune) || !IsPrintRune(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

namespace {

bool UnsafeOnTerminal(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string SanitizeTerminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A decoded U+FFFD of size 1 is a bad byte; a real U+FFFD is three bytes and stays.
    if ((d.size == 1 && d.rune == kRuneError) || UnsafeOnTerminal(d.rune)) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace qv
