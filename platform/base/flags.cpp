/*
 * Implements FlagSet. Define records each option in formal_ with an untyped pointer to its
 * variable, and SetValue casts it back by kind to store parsed text. Parse copies the words into
 * args_, and ParseAll repeats ParseOne, which removes one option and any value word from the
 * front, until the options end or a complaint arises; args_ then holds the leftover words. actual_
 * records the names given through parsing or Set. Each complaint prints one line plus the usage;
 * with kExitOnError it becomes exit status 0 for help and 2 otherwise.
 */
#include "platform/base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "platform/base/bytes.h"
#include "platform/base/duration_text.h"
#include "platform/base/quote.h"

namespace qv {
namespace {

enum class NumStatus { kOk, kSyntax, kRange };

// Setting bit 0x20 maps ASCII capitals to lowercase and leaves digits unchanged; no other
// character lands in the letter ranges the callers test.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOk(std::string_view s) {
  // saw is the previous character class: '0' a digit or base prefix, '_' an underscore, '!'
  // anything else, '^' the start; an underscore is legal only right after '0'.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_ff" passes; a–f count as digits only after 0x.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails, e.g. "1_".
  return saw != '_';
}

// An unsigned integer with its base taken from the prefix: 0x/0X hex, 0o/0O or a bare leading 0
// octal, 0b/0B binary, else decimal; underscores between digits are allowed.
NumStatus ParseUnsigned(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return NumStatus::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  // A named prefix needs a digit after it: "0x" alone falls to the bare-zero octal branch and
  // fails on 'x', while "0" alone leaves no digits and parses as 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // cutoff is the smallest n whose product with base overflows; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumStatus::kSyntax;
    }
    if (d >= base) return NumStatus::kSyntax;
    // The multiply is guarded by cutoff and the add by wraparound: in base 10, 1844674407370955161
    // * 10 fits, but adding 6 wraps and gives kRange.
    if (n >= cutoff) {
      out = kMax;
      return NumStatus::kRange;
    }
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) {
      out = kMax;
      return NumStatus::kRange;
    }
    n = n1;
  }
  // Underscores are skipped while reading digits; only when any were seen is their placement
  // checked, over the whole text including the prefix.
  if (underscores && !UnderscoreOk(whole)) return NumStatus::kSyntax;
  out = n;
  return NumStatus::kOk;
}

NumStatus ParseSigned(std::string_view s, int64_t& out) {
  out = 0;
  if (s.empty()) return NumStatus::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  const NumStatus st = ParseUnsigned(s, un);
  if (st == NumStatus::kSyntax) return st;
  // Negatives may reach magnitude 2^63 and positives only 2^63 - 1: "-9223372036854775808" gives
  // the minimum, while "9223372036854775808" gives kRange with out set to the maximum.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && (st == NumStatus::kRange || un >= kCutoff)) {
    out = std::numeric_limits<int64_t>::max();
    return NumStatus::kRange;
  }
  if (neg && (st == NumStatus::kRange || un > kCutoff)) {
    out = std::numeric_limits<int64_t>::min();
    return NumStatus::kRange;
  }
  out = neg ? static_cast<int64_t>(uint64_t{0} - un) : static_cast<int64_t>(un);
  return NumStatus::kOk;
}

// Only these exact spellings are accepted; "tRUE" or "yes" fail.
bool ParseBoolText(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

const char* NumStatusText(NumStatus st) {
  return st == NumStatus::kRange ? "value out of range" : "parse error";
}

// Stores text into the flag's variable; returns the reason it does not parse, or "".
std::string SetValue(const FlagSet::Flag& f, std::string_view text) {
  switch (f.kind) {
    case FlagSet::Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(text);
      return {};
    case FlagSet::Kind::kBool: {
      bool b;
      if (!ParseBoolText(text, b)) return "parse error";
      *static_cast<bool*>(f.target) = b;
      return {};
    }
    case FlagSet::Kind::kUint: {
      uint64_t v;
      const NumStatus st = ParseUnsigned(text, v);
      if (st != NumStatus::kOk) return NumStatusText(st);
      *static_cast<uint64_t*>(f.target) = v;
      return {};
    }
    case FlagSet::Kind::kInt: {
      int64_t v;
      const NumStatus st = ParseSigned(text, v);
      if (st != NumStatus::kOk) return NumStatusText(st);
      *static_cast<int64_t*>(f.target) = v;
      return {};
    }
    case FlagSet::Kind::kDuration: {
      auto d = ParseDuration(text);
      if (!d.ok()) return "parse error";
      *static_cast<qv::Duration*>(f.target) = *d;
      return {};
    }
  }
  return "parse error";
}

// PrintDefaults compares default_text with this text, so a default equal to the kind's zero text
// is left out of the usage.
const char* ZeroText(FlagSet::Kind kind) {
  switch (kind) {
    case FlagSet::Kind::kString:
      return "";
    case FlagSet::Kind::kBool:
      return "false";
    case FlagSet::Kind::kUint:
    case FlagSet::Kind::kInt:
      return "0";
    case FlagSet::Kind::kDuration:
      return "0s";
  }
  return "";
}

}  // namespace

// Made once on the heap; ParseAll recognises help by identity through Is, so callers must return
// this value and not a new error with the same text.
const Error& ErrHelp() {
  // Never destroyed: a thread may still return it while the process exits.
  static const Error& err = *new Error(Error::New("flag: help requested"));
  return err;
}

std::string FlagSet::Flag::ValueText() const {
  switch (kind) {
    case Kind::kString:
      return *static_cast<const std::string*>(target);
    case Kind::kBool:
      return *static_cast<const bool*>(target) ? "true" : "false";
    case Kind::kUint:
      return std::to_string(*static_cast<const uint64_t*>(target));
    case Kind::kInt:
      return std::to_string(*static_cast<const int64_t*>(target));
    case Kind::kDuration:
      return FormatDuration(*static_cast<const qv::Duration*>(target));
  }
  return {};
}

std::pair<std::string, std::string> UnquoteUsage(const FlagSet::Flag& flag) {
  const std::string& usage = flag.usage;
  // Only the first back-quoted word is used: "`path` of the rule file" gives {"path", "path of the
  // rule file"}; an unmatched quote falls through to the kind's default name.
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  switch (flag.kind) {
    case FlagSet::Kind::kString:
      return {"string", usage};
    case FlagSet::Kind::kBool:
      return {"", usage};
    case FlagSet::Kind::kUint:
      return {"uint", usage};
    case FlagSet::Kind::kInt:
      return {"int", usage};
    case FlagSet::Kind::kDuration:
      return {"duration", usage};
  }
  return {"value", usage};
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), output_(&std::cerr) {}

void FlagSet::Define(Kind kind, void* target, std::string_view name, std::string default_text,
                     std::string_view usage) {
  // ParseOne rejects a name starting with '-' and splits a word at '=', so such a name could never
  // be given; defining one aborts instead.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) {
    *output_ << "flag " << Quote(name) << " begins with - or contains =" << std::endl;
    std::abort();
  }
  if (formal_.count(name) != 0) {
    if (!name_.empty()) *output_ << name_ << " ";
    *output_ << "flag redefined: " << name << std::endl;
    std::abort();
  }
  formal_.emplace(std::string(name), Flag{std::string(name), std::string(usage),
                                          std::move(default_text), kind, target});
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value,
                        std::string_view usage) {
  *p = std::string(value);
  // Stores the value first and passes *p as the default text, so default_text matches the stored
  // value.
  Define(Kind::kString, p, name, *p, usage);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  Define(Kind::kBool, p, name, value ? "true" : "false", usage);
}

void FlagSet::UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage) {
  *p = value;
  Define(Kind::kUint, p, name, std::to_string(value), usage);
}

void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  *p = value;
  Define(Kind::kInt, p, name, std::to_string(value), usage);
}

void FlagSet::DurationVar(qv::Duration* p, std::string_view name, qv::Duration value,
                          std::string_view usage) {
  *p = value;
  Define(Kind::kDuration, p, name, FormatDuration(value), usage);
}

std::string* FlagSet::String(std::string_view name, std::string_view value,
                             std::string_view usage) {
  // Each value has its own unique_ptr, so the returned pointer stays valid as the vector grows.
  owned_strings_.push_back(std::make_unique<std::string>());
  StringVar(owned_strings_.back().get(), name, value, usage);
  return owned_strings_.back().get();
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  owned_bools_.push_back(std::make_unique<bool>());
  BoolVar(owned_bools_.back().get(), name, value, usage);
  return owned_bools_.back().get();
}

uint64_t* FlagSet::Uint(std::string_view name, uint64_t value, std::string_view usage) {
  owned_uints_.push_back(std::make_unique<uint64_t>());
  UintVar(owned_uints_.back().get(), name, value, usage);
  return owned_uints_.back().get();
}

int64_t* FlagSet::Int(std::string_view name, int64_t value, std::string_view usage) {
  owned_ints_.push_back(std::make_unique<int64_t>());
  IntVar(owned_ints_.back().get(), name, value, usage);
  return owned_ints_.back().get();
}

qv::Duration* FlagSet::Duration(std::string_view name, qv::Duration value, std::string_view usage) {
  owned_durations_.push_back(std::make_unique<qv::Duration>());
  DurationVar(owned_durations_.back().get(), name, value, usage);
  return owned_durations_.back().get();
}

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.count(name) != 0; }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // actual_ holds only names that Lookup found, so this find always hits; both maps iterate in
  // name order.
  for (const auto& [name, set] : actual_) fn(formal_.find(name)->second);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  const Flag* f = Lookup(name);
  if (f == nullptr) return Error::New(StrCat("no such flag -", name));
  std::string why = SetValue(*f, value);
  if (!why.empty()) return Error::New(why);
  // The name is marked only after its value parsed, so a failed Set leaves IsSet and the variable
  // as they were.
  actual_[std::string(name)] = true;
  return {};
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    auto [type_name, usage] = UnquoteUsage(flag);
    if (!type_name.empty()) line += " " + type_name;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (flag.default_text != ZeroText(flag.kind)) {
      line += " (default ";
      // String defaults are quoted, so a value such as "a b" shows its spaces.
      line += flag.kind == Kind::kString ? Quote(flag.default_text) : flag.default_text;
      line += ")";
    }
    line += "\n";
    *output_ << line;
  }
}

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *output_ << "Usage:\n";
  } else {
    *output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

// Prints the complaint and then the usage, and returns an error with the same text; ParseAll
// decides whether to return it or exit.
Error FlagSet::Fail(std::string message) {
  *output_ << message << "\n";
  PrintUsage();
  return Error::New(std::move(message));
}

bool FlagSet::ParseOne(Error& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or any word not starting with '-' ends the options and stays in args_ as the first
  // leftover word.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---x" and "-=v" fail here, and the word is left in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The search starts after the name's first character, which cannot be '=', and splits at the
  // first '=', so "-n=a=b" gives value "a=b".
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  const Flag* flag = Lookup(name);
  if (flag == nullptr) {
    // -h and -help print the usage without a complaint line, unless an option of that name is
    // defined.
    if (name == "help" || name == "h") {
      PrintUsage();
      err = ErrHelp();
      return false;
    }
    err = Fail("flag provided but not defined: -" + name);
    return false;
  }

  if (flag->kind == Kind::kBool) {
    // A switch never takes the next word as its value.
    if (!SetValue(*flag, has_value ? value : "true").empty()) {
      err = Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      return false;
    }
  } else {
    // The next word is taken even when it starts with a dash, so "-n -x" sets n to "-x".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      err = Fail("flag needs an argument: -" + name);
      return false;
    }
    const std::string why = SetValue(*flag, value);
    if (!why.empty()) {
      err = Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + why);
      return false;
    }
  }
  actual_[name] = true;
  return true;
}

// parsed_ is set before parsing, so Parsed() is true even after a failed parse.
Error FlagSet::ParseAll() {
  parsed_ = true;
  Error err;
  while (ParseOne(err)) {
  }
  if (err.ok()) return {};
  if (handling_ == ErrorHandling::kExitOnError) {
    output_->flush();
    std::fflush(nullptr);
    // Help is matched by identity with ErrHelp() and exits 0; every other complaint exits 2.
    std::exit(err.Is(ErrHelp()) ? 0 : 2);
  }
  return err;
}

Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  // Replaces any words left from an earlier parse.
  args_ = arguments;
  return ParseAll();
}

Error FlagSet::Parse(int argc, const char* const* argv) {
  args_.clear();
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
  return ParseAll();
}

}  // namespace qv
