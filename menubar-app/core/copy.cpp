#include "menubar-app/core/copy.h"

#include "platform/base/ascii.h"

namespace qv::app {

std::string_view Copy::rawValue(Language l) {
  switch (l) {
    case Language::system:
      return "system";
    case Language::chinese:
      return "chinese";
    case Language::english:
      return "english";
  }
  return "system";
}

std::optional<Copy::Language> Copy::fromRawValue(std::string_view raw) {
  for (Language l : allCases()) {
    if (rawValue(l) == raw) return l;
  }
  return std::nullopt;
}

Copy::Language Copy::language() const {
  // A missing value, a value of another type and an unknown text all follow the system.
  const auto stored = defaults_.get<std::string>(kLanguageKey);
  if (!stored) return Language::system;
  return fromRawValue(*stored).value_or(Language::system);
}

bool Copy::chinese() const {
  switch (language()) {
    case Language::chinese:
      return true;
    case Language::english:
      return false;
    case Language::system:
      break;
  }
  // Only the most preferred language counts; any Chinese script or region does.
  const std::vector<std::string> tags = languages_.preferredLanguages();
  if (tags.empty()) return false;
  return AsciiToLower(tags.front()).starts_with("zh");
}

std::string Copy::text(std::string_view en, std::string_view zh) const {
  return std::string(chinese() ? zh : en);
}

}  // namespace qv::app
