#include "platform/json/text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

// Printable ASCII that is copied as it is; a table, since every byte written is looked up.
constexpr std::array<bool, 256> kPlainTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsPlainByte(static_cast<unsigned char>(c));
  return t;
}();
inline bool IsPlain(uint8_t c) { return kPlainTable[c]; }

}  // namespace

size_t ValidUTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n;
  // The second byte's range is narrower after some lead bytes: that excludes overlong forms
  // (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;  // continuation byte, C0/C1 (always overlong) or F5..FF
  }
  // A sequence cut off by the end of s gives 0, so a lone C3 at the end counts as one bad byte.
  if (s.size() < n) return 0;
  const auto b1 = static_cast<uint8_t>(s[1]);
  // Only the second byte has the narrowed range. ED A0 80 fails here, since A0 is above 9F, and
  // the caller then finds A0 and 80 bad on their own, giving three replacements.
  if (b1 < lo || b1 > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

void AppendQuoted(std::string& out, std::string_view s) {
  size_t plain = 0;
  while (plain < s.size() && IsPlain(static_cast<uint8_t>(s[plain]))) ++plain;
  if (plain == s.size()) {
    // The common case: appends, since a resize would first fill what the copy overwrites.
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  // Reserves for the unescaped size; escapes grow the string past it as needed.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that need no escape go out in one append.
    size_t run = i;
    while (run < s.size() && IsPlain(static_cast<uint8_t>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = ValidUTF8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 is E2 80 A8, U+2029 is E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      // Masking the low bit matches both A8 and A9 in one test; the third byte then picks which
      // code point to escape.
      AppendUnicodeEscape(out, static_cast<uint8_t>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void AppendKey(std::string& out, std::string_view key, bool comma) {
  bool plain = true;
  for (char c : key) plain = plain && IsPlain(static_cast<uint8_t>(c));
  if (!plain) {
    if (comma) out.push_back(',');
    AppendQuoted(out, key);
    out.push_back(':');
    return;
  }
  const size_t at = out.size();
  // Sizes once for the optional comma, two quotes, the key and ':'. Key "ab" with comma grows out
  // by 6 bytes, to ,"ab":.
  out.resize(at + key.size() + 3 + (comma ? 1 : 0));
  char* p = out.data() + at;
  if (comma) *p++ = ',';
  *p++ = '"';
  // The guard keeps memcpy away from an empty view, whose data() may be null; memcpy with a null
  // pointer is undefined even for zero bytes.
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = '"';
  *p = ':';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = ValidUTF8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Output is at least s.size(); each bad byte adds two more, since the replacement is three
  // bytes.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // A run of ASCII, most texts whole, is copied at once.
    size_t ascii = i;
    while (ascii < s.size() && static_cast<uint8_t>(s[ascii]) < 0x80) ++ascii;
    if (ascii != i) {
      out.append(s.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    const size_t n = ValidUTF8SequenceLength(s.substr(i));
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qv::json

namespace qv::json {

std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool need_indent = false;  // just opened an object or array; indent unless it closes at once
  bool in_string = false, escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (const char c : compact) {
    if (in_string) {
      out.push_back(c);
      // An escaped character, \" included, is copied without ending the string. In "\\" the second
      // backslash clears escaped, so the closing quote does end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // Depth rises only when the first element arrives. For "{}" the '}' finds need_indent still
    // set, and the pair stays "{}" with no newline.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          // A non-empty container closes on its own line one level out; going from depth 1 back to
          // 0 puts '}' right after the prefix.
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace qv::json
