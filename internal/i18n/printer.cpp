/*
 * Renders catalog messages for a locale by looking a key up through a fallback chain of locales
 * and filling "{name}" and "{name, plural, ...}" placeholders from named arguments. A Printer
 * fixes its chain once, from the normalised tag, when it is built. T collects the arguments into a
 * map, and expand then walks the text and hands each balanced brace body to expandArg. For a
 * plural body, expandArg picks a branch and feeds it back through expand. An unmatched "{" and an
 * unknown name are left in the output as written. pickLocale reads the locale variables in a fixed
 * order.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal/i18n/i18n.h"
#include "platform/base/ascii.h"

namespace qv::i18n {
namespace {

// Index of the "}" matching the "{" at open, counting nested braces; npos when unmatched.
size_t MatchBrace(std::string_view s, size_t open) {
  // Depth counts the "{" at open itself, so the scan ends at the brace that brings depth back to
  // zero: for "{a{b}c}" with open 0, the inner pair rises to 2 and falls to 1, and index 6 is
  // returned.
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Splits at commas outside nested braces into at most three parts.
std::vector<std::string_view> splitTopComma(std::string_view body) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  // The loop stops after the second top-level comma, so the third part keeps any later commas: "x,
  // select, a, b" gives "x", " select" and " a, b". A comma inside braces is skipped by the depth
  // check.
  for (size_t i = 0; i < body.size() && parts.size() < 2; ++i) {
    char c = body[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  // This pushes the rest after the last split, or the whole body when it has no comma, so parts is
  // never empty and expandArg may read parts[0].
  parts.push_back(body.substr(start));
  return parts;
}

// A float64 in its default text form: the shortest digits that read back, in exponent form
// ("1e+06") when the decimal exponent is below -4 or at least 6.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to d, and the code
  // below only moves the decimal point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string sci(buf, end);  // e.g. "-1.2345e+08"
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  // For 1234567.0 the digits are "1234567" and exp is 6, so the result is "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    // The exponent gets at least two digits, so 0.00001 becomes "1e-05".
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + eb;
  }
  if (exp < 0) {
    // For 0.00012 the digits are "12" and exp is -4, giving "0." plus three zeros plus "12".
    return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  // For 1200 the digits are "12" and int_len is 4, so two zeros pad it to "1200". For 12.5 the
  // digits are "125" and int_len is 2, giving "12.5" on the next line.
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// Each alternative of the variant gets its own overload. Floats go through FloatText, and Other
// prints the text it carries.
std::string toString(const ArgValue& a) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const ArgValue::Other& o) const { return o.text; }
  };
  return std::visit(V{}, a.v);
}

// A missing argument, and a string, bool or Other value, all count as 0, so a plural with no
// usable count picks the branch for zero.
int64_t toInt(const ArgValue* a) {
  if (a == nullptr) return 0;
  if (auto* i = std::get_if<int64_t>(&a->v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&a->v)) return static_cast<int64_t>(*u);
  if (auto* d = std::get_if<double>(&a->v)) {
    if (std::isnan(*d)) return 0;
    // Doubles at or beyond plus or minus 2^63 clamp to the int64 limits, because converting an
    // out-of-range double is undefined. Others truncate toward zero, so 2.7 gives 2 and -2.7 gives
    // -2.
    if (*d >= 9.2233720368547758e18) return INT64_MAX;
    if (*d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(*d);  // truncates toward zero
  }
  return 0;
}

// lang is a base language. The five listed languages have only "other". Every other language gets
// "one" for exactly 1 and "other" for 0, 2 and negatives.
std::string_view pluralCategory(std::string_view lang, int64_t n) {
  for (std::string_view l : {"ja", "ko", "th", "vi", "zh"}) {
    if (lang == l) return "other";
  }
  return n == 1 ? "one" : "other";
}

// Parses "one {# peer} other {# peers}" into one→"# peer" and other→"# peers". A selector is the
// trimmed text before the next "{". Empty selectors are dropped, a repeated selector keeps its
// last body, and parsing stops at the first unmatched "{".
std::map<std::string, std::string, std::less<>> parsePluralOptions(std::string_view s) {
  std::map<std::string, std::string, std::less<>> opts;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    if (i >= s.size()) break;
    size_t open = s.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = MatchBrace(s, open);
    if (close == std::string_view::npos) break;
    std::string_view selector = TrimAsciiSpace(s.substr(i, open - i));
    if (!selector.empty()) {
      opts[std::string(selector)] = std::string(s.substr(open + 1, close - open - 1));
    }
    i = close + 1;
  }
  return opts;
}

using ArgMap = std::map<std::string, ArgValue, std::less<>>;

const ArgValue* Find(const ArgMap& args, std::string_view name) {
  auto it = args.find(name);
  return it == args.end() ? nullptr : &it->second;
}

// The body arrives without its outer braces.
std::string expandArg(std::string_view body, const ArgMap& args, std::string_view plural_lang) {
  auto parts = splitTopComma(body);
  std::string_view name = TrimAsciiSpace(parts[0]);
  const ArgValue* arg = Find(args, name);
  // For a plain "{name}", the argument's text is used. A missing argument gives back "{name}" with
  // the trimmed name, so the gap stays visible.
  if (parts.size() == 1) {
    return arg ? toString(*arg) : "{" + std::string(name) + "}";
  }
  if (parts.size() == 3 && TrimAsciiSpace(parts[1]) == "plural") {
    int64_t count = toInt(arg);
    auto opts = parsePluralOptions(parts[2]);
    std::string chosen;
    // The language's category is tried first and "other" second. When neither exists, chosen stays
    // empty and the placeholder expands to nothing.
    if (auto it = opts.find(pluralCategory(plural_lang, count)); it != opts.end()) {
      chosen = it->second;
    } else if (auto other = opts.find("other"); other != opts.end()) {
      chosen = other->second;
    }
    // "#" becomes the integer count rather than the argument's own text, so a double 2.7 shows as
    // "2".
    std::string n = std::to_string(count);
    std::string replaced;
    for (char c : chosen) {
      if (c == '#') {
        replaced += n;
      } else {
        replaced.push_back(c);
      }
    }
    // The chosen branch goes back through expand so that placeholders inside it are filled. The
    // recursion ends because each level works on a brace body strictly shorter than its parent.
    return expand(replaced, args, plural_lang);
  }
  // Any other two- or three-part form prints the argument and ignores the rest. When the argument
  // is missing, the whole body goes back in braces.
  return arg ? toString(*arg) : "{" + std::string(body) + "}";
}

}  // namespace

// This is a single left-to-right pass. Text produced by expandArg is not rescanned, so argument
// values that contain braces are printed as they are.
std::string expand(std::string_view text, const ArgMap& args, std::string_view plural_lang) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '{') {
      out.push_back(text[i++]);
      continue;
    }
    size_t close = MatchBrace(text, i);
    // An unmatched "{" is copied, and scanning goes on from the next character, so "{a" prints as
    // "{a".
    if (close == std::string_view::npos) {
      out.push_back(text[i++]);
      continue;
    }
    out += expandArg(text.substr(i + 1, close - i - 1), args, plural_lang);
    i = close + 1;
  }
  return out;
}

// Worked examples: "en_us.UTF-8" becomes "en-US", and "zh_hans_cn" becomes "zh-Hans-CN". The first
// subtag is lowercased. A later subtag is uppercased if it has 2 or 3 letters, title-cased if it
// has 4, and lowercased otherwise.
std::string normalizeTag(std::string_view tag) {
  // Cut off the code set or modifier before trimming, so blanks in front of it go too and a
  // normalised tag normalises to itself.
  if (size_t cut = tag.find_first_of(".@"); cut != std::string_view::npos) tag = tag.substr(0, cut);
  tag = TrimAsciiSpace(tag);
  // An empty tag, or one that holds only a code set such as ".UTF-8", falls back to "en".
  if (tag.empty()) return "en";
  std::string out;
  size_t index = 0;
  size_t start = 0;
  // Letting i reach tag.size() treats the end as a final separator, so the last subtag is emitted
  // too.
  for (size_t i = 0; i <= tag.size(); ++i) {
    if (i < tag.size() && tag[i] != '-' && tag[i] != '_') continue;
    std::string sub(tag.substr(start, i - start));
    for (char& c : sub) c = AsciiLower(c);
    if (index > 0) {
      if (sub.size() == 2 || sub.size() == 3) {
        for (char& c : sub) c = AsciiUpper(c);
      } else if (sub.size() == 4) {
        sub[0] = AsciiUpper(sub[0]);
      }
      out.push_back('-');
    }
    out += sub;
    ++index;
    start = i + 1;
  }
  return out;
}

// getenv is a parameter so that tests can supply their own environment. The first non-empty
// variable wins, and its value is returned without normalising.
std::string pickLocale(const std::function<const char*(const char*)>& getenv) {
  for (const char* name : {"QUORVALEN_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "en";
}

std::string pickLocale() {
  return pickLocale([](const char* name) { return std::getenv(name); });
}

// Example: "zh_CN" normalises to "zh-CN" and gives the chain zh-CN, zh-Hans, zh, en, while "de-AT"
// gives de-AT, de, en. The Bundle is held by pointer and must outlive the Printer.
Printer::Printer(std::string_view tag, const Bundle& bundle)
    : bundle_(&bundle), locale_(normalizeTag(tag)) {
  chain_.push_back(locale_);
  if (locale_ == "zh" || locale_ == "zh-CN" || locale_ == "zh-SG" ||
      locale_.starts_with("zh-Hans-")) {
    chain_.push_back("zh-Hans");
  }
  if (size_t dash = locale_.find('-'); dash != std::string::npos) {
    chain_.push_back(locale_.substr(0, dash));
  }
  if (locale_ != "en") chain_.push_back("en");
}

bool Printer::lookup(std::string_view key, std::string* text, std::string* catalog) const {
  return bundle_->lookup(chain_, key, text, catalog);
}

std::string Printer::T(std::string_view key, std::initializer_list<Arg> args) const {
  return T(key, std::vector<Arg>(args));
}

std::string Printer::T(std::string_view key, const std::vector<Arg>& args) const {
  std::string text, catalog;
  // A key with no text in any catalog of the chain comes back as the key itself, and its arguments
  // are not applied.
  if (!lookup(key, &text, &catalog)) return std::string(key);
  ArgMap map;
  // insert_or_assign means that a repeated argument name keeps its last value.
  for (const auto& a : args) map.insert_or_assign(a.name, a.value);
  // A language without a catalog of its own falls back to English text, which must then take
  // the English plural forms ("1 peer", not "1 peers" under a Korean locale).
  std::string_view lang = catalog;
  // If the catalog tag has no "-", find returns npos and the whole tag is kept. "zh-Hans" gives
  // "zh", which selects "other" for every count.
  lang = lang.substr(0, lang.find('-'));
  return expand(text, map, lang);
}

}  // namespace qv::i18n
