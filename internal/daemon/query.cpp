// Query values, booleans and coordinates as the clients' own libraries write and read them, so a
// text that one side accepts means the same on the other.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "internal/daemon/localapi.h"

namespace qv::daemon {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component; nullopt for a '%' not followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldPrefix(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Lower(s[i]) != word[i]) return false;
  }
  return true;
}

bool IsDigit(char c, bool hex) { return (c >= '0' && c <= '9') || (hex && HexValue(c) >= 0); }

// Underscores may only stand between digits, the base prefix counting as one.
bool UnderscoresOK(std::string_view s, bool hex) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '0';  // the base prefix counts as a digit
  for (size_t i = 2; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c, hex)) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

std::string queryValue(std::string_view raw_query, std::string_view key) {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A ';' was once a separator too; such pairs are ambiguous, so they are dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return std::move(*v);
  }
  return "";
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::optional<double> parseFloat64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Infinities (signed) and NaN (unsigned), the whole text, any case.
  {
    std::string_view t = s;
    double sign = 1;
    bool signed_ = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      signed_ = true;
      t.remove_prefix(1);
    }
    if (t.size() == 3 && EqualFoldPrefix(t, "inf"))
      return sign * std::numeric_limits<double>::infinity();
    if (t.size() == 8 && EqualFoldPrefix(t, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    if (!signed_ && t.size() == 3 && EqualFoldPrefix(t, "nan")) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }

  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  const char exp_char = hex ? 'p' : 'e';
  bool underscores = false, saw_dot = false, saw_digits = false;
  std::string mant;  // digits and at most one '.', without underscores
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      mant += c;
    } else if (IsDigit(c, hex)) {
      saw_digits = true;
      mant += c;
    } else {
      break;
    }
  }
  if (!saw_digits) return std::nullopt;
  long long exp = 0;
  bool has_exp = false;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    has_exp = true;
    ++i;
    if (i >= s.size()) return std::nullopt;
    int esign = 1;
    if (s[i] == '+' || s[i] == '-') {
      esign = s[i] == '-' ? -1 : 1;
      ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Past this any non-zero mantissa is out of range either way.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    exp *= esign;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && (!hex || !UnderscoresOK(s, hex))) return std::nullopt;

  // Hand the checked, normalised text to the exactly rounding parser.
  std::string text = mant;
  if (text.front() == '.') text.insert(text.begin(), '0');
  text += hex ? 'p' : 'e';
  text += std::to_string(has_exp ? exp : 0);
  double v = 0;
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, fmt);
  if (ec == std::errc::result_out_of_range) {
    // Too large is refused; too small rounds to zero. The first significant digit's place
    // relative to the point, plus the exponent, tells which.
    size_t first = mant.find_first_not_of("0.");
    size_t dot = std::min(mant.find('.'), mant.size());
    if (first == std::string::npos) return neg ? -0.0 : 0.0;
    long long place = first < dot ? static_cast<long long>(dot - first)
                                  : -static_cast<long long>(first - dot - 1);
    if (place * (hex ? 4 : 1) + exp > 0) return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (std::isinf(v)) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace qv::daemon
