// The system's preferred languages on Linux, from the locale environment: the colon list in
// LANGUAGE first, else the first of LC_ALL, LC_MESSAGES and LANG that is set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar-app/core/platform_seams.h"

namespace qv::app {

// "zh_CN.UTF-8" gives "zh-CN", "en_US@euro" gives "en-US", "de" gives "de". "C", "POSIX", the
// empty text and anything that is not language[_TERRITORY][.codeset][@modifier] give none.
std::optional<std::string> languageTagFromLocale(std::string_view locale);

class EnvPreferredLanguages final : public PreferredLanguages {
 public:
  // The value of a variable, none when it is unset.
  using Lookup = std::function<std::optional<std::string>(const char* name)>;

  // Reads the process environment.
  EnvPreferredLanguages();
  explicit EnvPreferredLanguages(Lookup lookup) : lookup_(std::move(lookup)) {}

  // Read again on every call, as the system's own list would be.
  std::vector<std::string> preferredLanguages() const override;

 private:
  Lookup lookup_;
};

}  // namespace qv::app
