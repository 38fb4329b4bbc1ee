// ASCII-only case folding, trimming and interface names for protocol texts (header names,
// schemes, keys, command output), which must not depend on the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Equal when the texts differ at most in the case of ASCII letters.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Sets of white space to trim, named by what they hold. A parser keeps the set it was written
// for: a wider one would change what a field may begin or end with.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";  // isspace in the C locale
inline constexpr std::string_view kSpaceTabCRLFVTab = " \t\r\n\v";
inline constexpr std::string_view kSpaceTabCRLF = " \t\r\n";
inline constexpr std::string_view kSpaceTabCR = " \t\r";  // a line split at "\n" keeps the CR
inline constexpr std::string_view kSpaceTab = " \t";
inline constexpr std::string_view kSpaceCRLF = " \r\n";
inline constexpr std::string_view kSpaceLF = " \n";
inline constexpr std::string_view kLineEnds = "\r\n";

constexpr bool IsAsciiSpace(char c) { return kAsciiSpace.find(c) != std::string_view::npos; }

// Without the leading characters that are in set.
constexpr std::string_view TrimLeft(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  return s.substr(first == std::string_view::npos ? s.size() : first);
}

// Without the trailing characters that are in set.
constexpr std::string_view TrimRight(std::string_view s, std::string_view set) {
  const size_t last = s.find_last_not_of(set);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

// Without the leading and trailing characters that are in set.
constexpr std::string_view Trim(std::string_view s, std::string_view set) {
  return TrimRight(TrimLeft(s, set), set);
}

constexpr std::string_view TrimAsciiSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

// Without leading and trailing spaces and horizontal tabs.
constexpr std::string_view TrimSpaceTab(std::string_view s) { return Trim(s, kSpaceTab); }

// The longest interface name (IFNAMSIZ less its NUL).
inline constexpr size_t kMaxInterfaceNameLength = 15;

// An interface name as commands and rule texts may carry it: 1 to 15 of [A-Za-z0-9._-], so it
// cannot bring spaces, quotes, '%', brackets or line ends into the text it lands in.
constexpr bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qv
