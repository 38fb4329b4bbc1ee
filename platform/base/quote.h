// Double-quoted text with backslash escapes, in the exact form that our peers' logs and
// protocol error texts use (the %q convention), and the test for when key=value text needs it.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Quotes s: \a \b \f \n \r \t \v \\ \" escaped, every byte of invalid UTF-8 as \xNN, other
// non-printable runes as \xNN (below U+0020 and U+007F), \uXXXX or \UXXXXXXXX; printable
// Unicode kept as it is. Hex digits are lower case.
std::string Quote(std::string_view s);

// True when a key or value in key=value text must be quoted: it is empty, or holds a space,
// '"', '=', an ASCII control, a non-printable or space rune, U+FFFD, or invalid UTF-8.
// A backslash alone does not force quoting.
bool NeedsQuoting(std::string_view s);

// Printable runes: letters, marks, numbers, punctuation, symbols and U+0020. Not printable:
// controls, format characters, every other space, line and paragraph separators, surrogates,
// private use, noncharacters and the large unassigned blocks.
bool IsPrintRune(char32_t r);

// White space: \t \n \v \f \r, U+0020, U+0085, U+00A0 and the Unicode space separators.
bool IsSpaceRune(char32_t r);

// s made safe to write to a terminal: every C0 control (TAB and LF included), DEL, C1 control,
// line and paragraph separator (U+2028, U+2029), bidirectional embedding, override or isolate
// (U+202A to U+202E, U+2066 to U+2069) and every byte of invalid UTF-8 becomes U+FFFD, so text
// from elsewhere can neither drive the terminal nor break or reorder the lines around it.
// Everything else is kept as it is.
std::string SanitizeTerminalText(std::string_view s);

}  // namespace qv
