#include "internal/i18n/i18n.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "internal/i18n/locales_embedded.h"

namespace qv::i18n {
namespace {

std::set<std::string> Placeholders(const std::string& text) {
  std::set<std::string> names;
  static const std::regex re(R"(\{\s*([A-Za-z_]+)\s*[,}])");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

TEST(Catalogs, AllThreeLanguagesHoldTheSameKeysAndPlaceholders) {
  const Bundle& b = Bundle::BuiltIn();
  EXPECT_EQ(b.CatalogNames(), (std::vector<std::string>{"en", "ja", "zh-Hans"}));
  auto en = b.Catalog("en");
  ASSERT_EQ(en.size(), 20u);
  for (const char* lang : {"ja", "zh-Hans"}) {
    auto other = b.Catalog(lang);
    ASSERT_EQ(other.size(), en.size()) << lang;
    for (const auto& [key, text] : en) {
      auto it = other.find(key);
      ASSERT_NE(it, other.end()) << lang << " lacks " << key;
      EXPECT_EQ(Placeholders(it->second), Placeholders(text)) << lang << " " << key;
    }
  }
}

TEST(Catalogs, MetaIsSkippedAndFilesAreEmbeddedVerbatim) {
  EXPECT_EQ(Bundle::BuiltIn().Catalog("en").count("_meta"), 0u);
  const EmbeddedFile* ja = FindEmbedded(LocaleFiles(), "locales/ja.json");
  ASSERT_NE(ja, nullptr);
  EXPECT_NE(ja->data.find("\"language\": \"日本語\""), std::string_view::npos);
}

TEST(Loader, SkipsMalformedFilesAndNonStringValues) {
  const EmbeddedFile files[] = {
      {"locales/xx.json", R"({"_meta":{"code":"xx"},"a":"A","n":5,"o":{"x":"y"}})"},
      {"locales/bad.json", "{not json"},
      {"other/yy.json", R"({"a":"B"})"},
  };
  Bundle b = Bundle::Load(files);
  EXPECT_EQ(b.CatalogNames(), (std::vector<std::string>{"xx"}));
  EXPECT_EQ(b.Catalog("xx"), (std::map<std::string, std::string>{{"a", "A"}}));
}

TEST(Tags, Normalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "en"},
      {"   ", "en"},
      {"ja_JP.UTF-8", "ja-JP"},
      {"zh-hans-cn", "zh-Hans-CN"},
      {"ZH_tw", "zh-TW"},
      {"en_US@euro", "en-US"},
      {"C", "c"},
      {"POSIX", "posix"},
      {".UTF-8", "en"},
      {"@euro", "en"},
      {" .UTF-8", "en"},
      {"en .UTF-8", "en"},
      {"ja_JP   @euro", "ja-JP"},
      {"\tzh_CN\t.GB18030@x", "zh-CN"},
      {"  fr_CA  ", "fr-CA"},
      {"de_DE.UTF-8@euro", "de-DE"},
      {"en.@", "en"},
      {"sr-latn-rs-variant1", "sr-Latn-RS-variant1"},
      {"x_1!", "x-1!"},
      {"en--us", "en--US"},
      {"-x", "-x"},
      {"ja jp", "ja jp"},
      {"en- us", "en- US"},
      {"\xe6\x97\xa5_jp", "\xe6\x97\xa5-JP"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const std::string once = normalizeTag(in);
    EXPECT_EQ(once, want);
    EXPECT_EQ(normalizeTag(once), once) << "normalising twice changed the tag";
  }
}

TEST(Tags, CatalogNamesAreNormalTags) {
  const std::vector<std::string> names = Bundle::BuiltIn().CatalogNames();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    EXPECT_EQ(normalizeTag(name), name);
    EXPECT_EQ(Printer(name).Locale(), name);
  }
}

TEST(Tags, Chains) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"zh_CN.UTF-8", {"zh-CN", "zh-Hans", "zh", "en"}},
      {"ja", {"ja", "en"}},
      {"zh-hant-tw", {"zh-Hant-TW", "zh", "en"}},
      {"en_US", {"en-US", "en", "en"}},
      {"en", {"en"}},
      {"zh", {"zh", "zh-Hans", "en"}},
      {"zh_SG", {"zh-SG", "zh-Hans", "zh", "en"}},
      {"zh-Hans-HK", {"zh-Hans-HK", "zh-Hans", "zh", "en"}},
      {"zh_TW", {"zh-TW", "zh", "en"}},
      {".UTF-8", {"en"}},
      {"zh_CN .UTF-8", {"zh-CN", "zh-Hans", "zh", "en"}},
  };
  for (const auto& [tag, chain] : cases) EXPECT_EQ(Printer(tag).chain(), chain) << tag;
}

TEST(Printer, MessagesInEachLanguage) {
  EXPECT_EQ(Printer("ja_JP.UTF-8").T("exit.using", {{"name", "tokyo"}}),
            "全トラフィックを出口 「tokyo」 経由に切り替えました。");
  EXPECT_EQ(Printer("zh_CN").T("status.state", {{"state", "Running"}}), "状态：   Running");
  EXPECT_EQ(Printer("zh_TW").T("status.nopeers"), "No peers yet.");  // no traditional catalog
  EXPECT_EQ(Printer("en").T("exit.using", {{"name", "a\"b"}}),
            "Now routing all traffic through exit \"a\"b\".");
  EXPECT_EQ(Printer("en").T("status.peers.header"), "MESH IP\tNAME\tROLE\tPATH\tONLINE\tKEY");
  EXPECT_EQ(Printer("en").T("no.such.key", {{"x", 1}}), "no.such.key");
  EXPECT_EQ(Printer(".UTF-8").T("common.yes"), "yes");
}

TEST(Printer, PluralSelection) {
  struct Case {
    const char* tag;
    ArgValue count;
    const char* want;
  };
  const Case cases[] = {
      {"en", 1, "Netmap:  v7, 1 peer"},
      {"en", 0, "Netmap:  v7, 0 peers"},
      {"en", 2, "Netmap:  v7, 2 peers"},
      {"en", uint64_t{1000000}, "Netmap:  v7, 1000000 peers"},
      {"en", 1.9, "Netmap:  v7, 1 peer"},   // truncated toward zero
      {"en", "1", "Netmap:  v7, 0 peers"},  // a text is no count
      {"fr", 1, "Netmap:  v7, 1 peer"},
      {"ja", 1, "ネットマップ： v7、1 ピア"},
      {"zh-Hans", 1, "网络图： v7，1 个对端"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printer(c.tag).T("status.netmap", {{"version", 7}, {"count", c.count}}), c.want)
        << c.tag;
  }
}

// Languages without a catalog of their own print the English text, so they must take the
// English plural rule too, whatever rule their own language has.
TEST(Printer, PluralsFollowTheCatalogWhoseTextIsPrinted) {
  struct Case {
    const char* tag;
    const char* want[3];  // counts 0, 1, 2
  };
  const Case cases[] = {
      {"en", {"0 peers", "1 peer", "2 peers"}},
      {"en_GB.UTF-8", {"0 peers", "1 peer", "2 peers"}},
      {"fr", {"0 peers", "1 peer", "2 peers"}},
      {"zh-TW", {"0 peers", "1 peer", "2 peers"}},
      {"zh-Hant", {"0 peers", "1 peer", "2 peers"}},
      {"ko", {"0 peers", "1 peer", "2 peers"}},
      {"ko_KR.UTF-8", {"0 peers", "1 peer", "2 peers"}},
      {"vi", {"0 peers", "1 peer", "2 peers"}},
      {"th", {"0 peers", "1 peer", "2 peers"}},
      {"ja", {"0 ピア", "1 ピア", "2 ピア"}},
      {"ja_JP.UTF-8", {"0 ピア", "1 ピア", "2 ピア"}},
      {"zh-Hans", {"0 个对端", "1 个对端", "2 个对端"}},
      {"zh_CN", {"0 个对端", "1 个对端", "2 个对端"}},
  };
  for (const auto& c : cases) {
    const Printer p(c.tag);
    for (int n = 0; n < 3; ++n) {
      const std::string got = p.T("status.netmap", {{"version", 7}, {"count", n}});
      EXPECT_TRUE(got.ends_with(c.want[n])) << c.tag << " count " << n << ": " << got;
    }
  }

  // Catalogs whose plural options both exist show which rule was applied: the rule of the
  // catalog that held the text, not the rule of the tag asked for.
  const EmbeddedFile files[] = {
      {"locales/en.json", R"({"n":"en {c, plural, one {ONE} other {OTHER}}"})"},
      {"locales/ja.json", R"({"n":"ja {c, plural, one {ONE} other {OTHER}}"})"},
      {"locales/zh.json", R"({"n":"zh {c, plural, one {ONE} other {OTHER}}"})"},
  };
  const Bundle b = Bundle::Load(files);
  const std::pair<const char*, const char*> rules[] = {
      {"en", "en ONE"},      {"ko", "en ONE"},      {"vi-VN", "en ONE"},
      {"ja-JP", "ja OTHER"}, {"zh-TW", "zh OTHER"}, {"zh-Hans", "zh OTHER"},
  };
  for (const auto& [tag, want] : rules) {
    EXPECT_EQ(Printer(tag, b).T("n", {{"c", 1}}), want) << tag;
  }
}

TEST(Expand, PlaceholderShapes) {
  std::map<std::string, ArgValue, std::less<>> args{{"n", 3}, {"name", "x"}, {"f", 1e6}};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{ name }", "x"},
      {"{missing}", "{missing}"},
      {"{ missing }", "{missing}"},
      {"{missing, select, a {b}}", "{missing, select, a {b}}"},
      {"{name, select, a {b}}", "x"},
      {"{missing, number}", "{missing, number}"},
      {"open { never closed", "open { never closed"},
      {"lone } brace", "lone } brace"},
      {"{n, plural, one {# item} other {# items of {name}}}", "3 items of x"},
      {"{n, plural, one {#}}", ""},  // neither category nor other
      {"{n, plural, =3 {x} other {#, #}}", "3, 3"},
      {"{n, plural, other {a} other {b}}", "b"},    // a repeated selector replaces
      {"{n, plural, other {a, b, c}}", "a, b, c"},  // commas after the second stay
      {"{f}", "1e+06"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.text, args, "en"), c.want) << c.text;
  std::map<std::string, ArgValue, std::less<>> floats{
      {"a", 1.5}, {"b", 123456.0}, {"c", 0.0001}, {"d", 0.00001}, {"e", -2.0}, {"t", true}};
  EXPECT_EQ(expand("{a} {b} {c} {d} {e} {t}", floats, "en"), "1.5 123456 0.0001 1e-05 -2 true");
}

TEST(Environment, PrecedenceOfLanguageVariables) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, const char*> cases[] = {
      {{}, "en"},
      {{{"LANG", "ja_JP.UTF-8"}}, "ja_JP.UTF-8"},
      {{{"LANG", "ja"}, {"LC_MESSAGES", "zh_CN"}}, "zh_CN"},
      {{{"LANG", "ja"}, {"LC_MESSAGES", "zh_CN"}, {"LC_ALL", "fr"}}, "fr"},
      {{{"LC_ALL", "fr"}, {"QUORVALEN_LANG", "zh-Hans"}}, "zh-Hans"},
      {{{"QUORVALEN_LANG", ""}, {"LC_ALL", ""}, {"LANG", "ja"}}, "ja"},
  };
  for (const auto& [env, want] : cases) {
    auto get = [&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(pickLocale(get), want);
  }
}

}  // namespace
}  // namespace qv::i18n
