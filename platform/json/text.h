// JSON string text as our peers write and read it: their escaping rules byte for byte, and their
// replacement of invalid UTF-8 with U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::json {

// Appends s as a quoted JSON string. '"' and '\' are backslash-escaped; '\n', '\r' and '\t' use
// their short escapes; every other control character, and '<', '>' and '&' (so the text is safe
// inside HTML), become \u00XX with lower-case hex; U+2028 and U+2029 become \u2028 and \u2029
// (they end lines in JavaScript); each byte that does not start a valid UTF-8 sequence becomes
// \ufffd. Everything else, DEL and valid non-ASCII characters included, is copied as is.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);
// Appends an object member's key and its ':', after a ',' when comma is set.
void AppendKey(std::string& out, std::string_view key, bool comma);

// Printable ASCII that AppendQuoted copies as it is.
constexpr bool IsPlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// s with each byte that does not start a valid UTF-8 sequence replaced by U+FFFD, as a reader of
// JSON texts does, so that a text read and written again does not change.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when s is empty or its
// first byte does not start one (bad lead byte, bad continuation, overlong form, surrogate, or a
// code point above U+10FFFF). ASCII gives 1.
size_t ValidUTF8SequenceLength(std::string_view s);

}  // namespace qv::json

namespace qv::json {

// Lays out compact JSON text (as Marshal writes it) for people to read: each element on a line
// of its own starting with prefix and one indent per level, a space after each ':', and empty
// objects and arrays kept as {} and []. The first line carries no prefix and there is no
// trailing newline.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

}  // namespace qv::json
