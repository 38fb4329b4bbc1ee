// Message catalogs of the command-line client: English, Japanese and Simplified Chinese, looked up
// by key along a chain of catalogs chosen from a language tag, with named placeholders and plural
// selections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/embedded_files.h"
#include "platform/base/mutex.h"

namespace qv::i18n {

// The value of one named argument. kOther values carry their own text (a type with String()).
struct ArgValue {
  struct Other {
    std::string text;
  };
  std::variant<std::string, int64_t, uint64_t, double, bool, Other> v;

  ArgValue(std::string s) : v(std::move(s)) {}         // NOLINT: implicit by design
  ArgValue(std::string_view s) : v(std::string(s)) {}  // NOLINT
  ArgValue(const char* s) : v(std::string(s)) {}       // NOLINT
  ArgValue(bool b) : v(b) {}                           // NOLINT
  ArgValue(double d) : v(d) {}                         // NOLINT
  ArgValue(float d) : v(static_cast<double>(d)) {}     // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) ArgValue(T i)
      : v(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) ArgValue(T u)
      : v(static_cast<uint64_t>(u)) {}  // NOLINT
  template <typename T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  ArgValue(const T& t) : v(Other{t.String()}) {}  // NOLINT
};

struct Arg {
  std::string name;
  ArgValue value;
};

// Catalog name → key → text. Written once when loaded, read-only afterwards.
class Bundle {
 public:
  // Loads every "locales/<name>.json" of the file set; unreadable or malformed entries are
  // skipped, as are "_meta" and values that are not strings.
  static Bundle Load(std::span<const EmbeddedFile> files);
  // The bundle of the catalogs built into this program, loaded on first use.
  static const Bundle& BuiltIn();

  Bundle() = default;
  Bundle(Bundle&& other) noexcept : catalogs_(std::move(other.catalogs_)) {}

  // The text of the first catalog of chain that holds key; catalog, when given, receives that
  // catalog's name.
  bool lookup(const std::vector<std::string>& chain, std::string_view key, std::string* text,
              std::string* catalog = nullptr) const;
  std::vector<std::string> CatalogNames() const;
  // Every key of one catalog (empty when the catalog does not exist).
  std::map<std::string, std::string> Catalog(const std::string& name) const;

 private:
  mutable qv::SharedMutex mu_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>> catalogs_;
};

class Printer {
 public:
  // The locale is the normalised tag; the chain is the locale, then "zh-Hans" for simplified
  // Chinese tags, then the base language, then "en".
  explicit Printer(std::string_view tag, const Bundle& bundle = Bundle::BuiltIn());

  // The message for key, expanded with args; the key itself when no catalog holds it. Plurals
  // follow the language of the catalog the text came from, not the one asked for.
  std::string T(std::string_view key, std::initializer_list<Arg> args = {}) const;
  std::string T(std::string_view key, const std::vector<Arg>& args) const;
  bool lookup(std::string_view key, std::string* text, std::string* catalog = nullptr) const;

  const std::string& Locale() const { return locale_; }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  const Bundle* bundle_;
  std::string locale_;
  std::vector<std::string> chain_;
};

inline Printer NewPrinter(std::string_view tag) { return Printer(tag); }

// The language tag from the environment: the first non-empty of QUORVALEN_LANG, LC_ALL,
// LC_MESSAGES and LANG, else "en". getenv is replaceable for tests.
std::string pickLocale(const std::function<const char*(const char*)>& getenv);
std::string pickLocale();

// Exposed for tests.
std::string normalizeTag(std::string_view tag);
// Expands placeholders of text with args; plural_lang picks the plural rule ("ja", "en", ...).
std::string expand(std::string_view text, const std::map<std::string, ArgValue, std::less<>>& args,
                   std::string_view plural_lang);

}  // namespace qv::i18n
