// The app's texts are written where they are shown, as English and Simplified Chinese pairs;
// Copy picks one at the moment of showing, from the user's stored choice or the system's first
// preferred language. The choice is read on every call: there is no cached copy.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "menubar-app/core/defaults.h"
#include "menubar-app/core/platform_seams.h"

namespace qv::app {

class Copy {
 public:
  enum class Language { system, chinese, english };
  static constexpr const char* kLanguageKey = "quorvalen.language";

  Copy(const Defaults& defaults, const PreferredLanguages& languages)
      : defaults_(defaults), languages_(languages) {}

  static std::string_view rawValue(Language l);
  // Any text but the three raw values gives none.
  static std::optional<Language> fromRawValue(std::string_view raw);
  static constexpr std::array<Language, 3> allCases() {
    return {Language::system, Language::chinese, Language::english};
  }
  // The identity the language picker keys its entries by: the raw value.
  static std::string id(Language l) { return std::string(rawValue(l)); }

  Language language() const;
  bool chinese() const;
  std::string text(std::string_view en, std::string_view zh) const;

 private:
  const Defaults& defaults_;
  const PreferredLanguages& languages_;
};

}  // namespace qv::app
