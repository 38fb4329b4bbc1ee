#include "menubar-app/core/copy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "menubar-app/core/env_preferred_languages.h"

namespace qv::app {
namespace {

struct FixedLanguages final : PreferredLanguages {
  std::vector<std::string> tags;
  std::vector<std::string> preferredLanguages() const override { return tags; }
};

TEST(Copy, LanguageRawValuesAndCases) {
  using L = Copy::Language;
  const std::vector<L> order{L::system, L::chinese, L::english};
  const auto all = Copy::allCases();
  EXPECT_EQ(std::vector<L>(all.begin(), all.end()), order);
  const std::map<L, std::string> raw{
      {L::system, "system"}, {L::chinese, "chinese"}, {L::english, "english"}};
  for (const auto& [l, text] : raw) {
    EXPECT_EQ(Copy::rawValue(l), text);
    EXPECT_EQ(Copy::id(l), text);
    EXPECT_EQ(Copy::fromRawValue(text), l);
  }
  for (const char* other : {"", "Chinese", "ENGLISH", "zh", " system"}) {
    EXPECT_EQ(Copy::fromRawValue(other), std::nullopt) << other;
  }
}

TEST(Copy, ResolvesTheStoredChoiceAndTheFirstPreferredLanguage) {
  using L = Copy::Language;
  struct Case {
    const char* name;
    std::optional<DefaultsValue> stored;
    std::vector<std::string> preferred;
    L language;
    bool chinese;
  };
  const Case cases[] = {
      {"nothing stored, traditional Chinese first", std::nullopt, {"zh-Hant-TW"}, L::system, true},
      {"nothing stored, upper-case tag", std::nullopt, {"ZH-CN"}, L::system, true},
      {"nothing stored, only the first entry counts",
       std::nullopt,
       {"en-US", "zh-Hans"},
       L::system,
       false},
      {"nothing stored, no preferred languages", std::nullopt, {}, L::system, false},
      {"english on a Chinese system", std::string("english"), {"zh-Hans-CN"}, L::english, false},
      {"chinese on an English system", std::string("chinese"), {"en-US"}, L::chinese, true},
      {"chinese with no preferred languages", std::string("chinese"), {}, L::chinese, true},
      {"system stored", std::string("system"), {"zh-Hans"}, L::system, true},
      {"raw value in upper case", std::string("ENGLISH"), {"zh-Hans"}, L::system, true},
      {"unknown text", std::string("klingon"), {"en"}, L::system, false},
      {"a value of another type", true, {"zh"}, L::system, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDefaults defaults;
    if (c.stored) defaults.set(Copy::kLanguageKey, *c.stored);
    FixedLanguages languages;
    languages.tags = c.preferred;
    const Copy copy(defaults, languages);
    EXPECT_EQ(copy.language(), c.language);
    EXPECT_EQ(copy.chinese(), c.chinese);
    EXPECT_EQ(copy.text("Got it", "知道了"), c.chinese ? "知道了" : "Got it");
  }
}

TEST(Copy, ReadsTheChoiceAgainOnEveryCall) {
  MemoryDefaults defaults;
  FixedLanguages languages;
  languages.tags = {"en-US"};
  const Copy copy(defaults, languages);
  EXPECT_EQ(copy.text("a", "甲"), "a");
  defaults.set(Copy::kLanguageKey, std::string("chinese"));
  EXPECT_EQ(copy.text("a", "甲"), "甲");
  defaults.remove(Copy::kLanguageKey);
  languages.tags = {"zh-CN"};
  EXPECT_EQ(copy.text("a", "甲"), "甲");
  // Either text may be empty; the chosen one comes back unchanged.
  EXPECT_EQ(copy.text("a", ""), "");
}

TEST(EnvPreferredLanguages, ReadsTheLocaleEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      {{{"LANG", "en_US@euro"}}, {"en-US"}},
      {{{"LANG", "de_DE.ISO-8859-1@euro"}}, {"de-DE"}},
      {{{"LANG", "es_419.UTF-8"}}, {"es-419"}},
      {{{"LANG", "fr"}}, {"fr"}},
      {{{"LANG", "zh_tw"}}, {"zh-TW"}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", ""}}, {}},
      {{{"LANG", "zh-CN"}}, {}},
      {{{"LANG", "zh_"}}, {}},
      {{{"LANG", "zh_CHN"}}, {}},
      {{{"LANG", "12_CN"}}, {}},
      {{{"LANG", "/usr/share/locale"}}, {}},
      // The first variable set decides, in this order.
      {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"zh-CN"}},
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, {"en-GB"}},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, {}},
      {{{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      // LANGUAGE comes first and lists several, skipping what it cannot read.
      {{{"LANGUAGE", "zh_CN:en_US:de"}, {"LANG", "fr_FR.UTF-8"}}, {"zh-CN", "en-US", "de"}},
      {{{"LANGUAGE", "::bad-one:en"}, {"LANG", "zh_CN.UTF-8"}}, {"en"}},
      {{{"LANGUAGE", ""}, {"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      {{{"LANGUAGE", "C"}, {"LC_ALL", "en_US.UTF-8"}}, {"en-US"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown);
    EnvPreferredLanguages languages([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(languages.preferredLanguages(), c.want);
  }
}

}  // namespace
}  // namespace qv::app
