#include "menubar-app/core/env_preferred_languages.h"

#include <algorithm>
#include <cstdlib>

#include "platform/base/ascii.h"

namespace qv::app {

namespace {

bool allOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> languageTagFromLocale(std::string_view locale) {
  // The modifier and the codeset say nothing about the language shown.
  if (const size_t at = locale.find('@'); at != std::string_view::npos) {
    locale = locale.substr(0, at);
  }
  if (const size_t dot = locale.find('.'); dot != std::string_view::npos) {
    locale = locale.substr(0, dot);
  }
  std::string_view language = locale;
  std::string_view territory;
  if (const size_t us = locale.find('_'); us != std::string_view::npos) {
    language = locale.substr(0, us);
    territory = locale.substr(us + 1);
    if (territory.empty()) return std::nullopt;
  }
  // "C" and "POSIX" fail here: one letter, five letters.
  if (language.size() < 2 || language.size() > 3 || !allOf(language, isLetter)) {
    return std::nullopt;
  }
  const bool territoryOk = territory.empty() ||
                           (territory.size() == 2 && allOf(territory, isLetter)) ||
                           (territory.size() == 3 && allOf(territory, isDigit));
  if (!territoryOk) return std::nullopt;
  std::string tag = AsciiToLower(language);
  if (!territory.empty()) {
    tag += '-';
    for (char c : territory) tag += AsciiUpper(c);
  }
  return tag;
}

EnvPreferredLanguages::EnvPreferredLanguages()
    : lookup_([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      }) {}

std::vector<std::string> EnvPreferredLanguages::preferredLanguages() const {
  std::vector<std::string> tags;
  if (auto list = lookup_("LANGUAGE")) {
    const std::string_view all = *list;
    for (size_t start = 0; start <= all.size();) {
      const size_t colon = std::min(all.find(':', start), all.size());
      if (auto tag = languageTagFromLocale(all.substr(start, colon - start))) tags.push_back(*tag);
      start = colon + 1;
    }
    // A list naming no language is as if it were unset.
    if (!tags.empty()) return tags;
  }
  // The first variable that is set decides, even when it names no language ("C").
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = lookup_(name);
    if (!v || v->empty()) continue;
    if (auto tag = languageTagFromLocale(*v)) tags.push_back(*tag);
    break;
  }
  return tags;
}

}  // namespace qv::app
