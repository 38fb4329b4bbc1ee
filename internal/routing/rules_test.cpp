/*
 * Tests Parse, build and normalizeHost through what they return: the error texts for malformed
 * files, the default action and key handling, the per-action prefix lists and their order, and the
 * normalised host and suffix tables. Texts turns prefixes into strings so whole lists compare as
 * text. ErrorOf turns a parse result into either "ok" or the error message, so table cases can
 * match on a prefix and a substring. Each table case runs under SCOPED_TRACE so a failure names
 * its case.
 */
#include "internal/routing/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::routing {
namespace {

// Keeps the order the engine returned, so the longest-first order of DirectPrefixes and
// BlockPrefixes is checked as well as the contents.
std::vector<std::string> Texts(const std::vector<net::IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// A file that unexpectedly parses yields the literal "ok", which then fails the prefix check
// instead of reaching error() on a successful result.
std::string ErrorOf(std::string_view file) {
  auto e = Parse(file);
  return e.ok() ? "ok" : e.error().message();
}

TEST(RoutingTest, MalformedFilesNameWhatWasWrong) {
  struct Case {
    const char* name;
    std::string file;
    std::string want_prefix;  // the error text begins with this
    std::string want_part;    // and contains this
  };
  // JSON errors name the failing field by its path, with list indexes and geoip labels. Rule
  // errors give the rule index counted from zero. The last case shows that only the first bad rule
  // is reported, even though rule 1 is also invalid.
  const std::vector<Case> cases = {
      {"empty file", "", "routing: parse: json: ", ""},
      {"not an object", "[]", "routing: parse: json: ", "object"},
      {"truncated", R"({"rules": [)", "routing: parse: json: ", ""},
      {"rules not a list", R"({"rules": {}})", "routing: parse: json: ", "\"rules\""},
      {"cidrs not a list",
       R"({"rules": [{"action": "direct"}, {"action": "block"}, {"cidrs": "10.0.0.0/8", "action": "direct"}]})",
       "routing: parse: json: field \"rules[2].cidrs\": ", ""},
      {"default not a text", R"({"default": 5})", "routing: parse: json: field \"default\": ", ""},
      {"geoip entry not a text",
       R"({"rules": [{"geoip": {"eu": ["10.0.0.0/8", 7]}, "action": "block"}]})",
       "routing: parse: json: field \"rules[0].geoip.eu[1]\": ", ""},
      {"action not a text", R"({"rules": [{"action": true}]})",
       "routing: parse: json: field \"rules[0].action\": ", ""},
      {"capitalised action", R"({"rules": [{"cidrs": ["10.0.0.0/8"], "action": "Direct"}]})",
       "routing: rule 0: invalid action \"Direct\"", ""},
      {"no action, only domains",
       R"({"rules": [{"action": "tunnel"}, {"domains": ["a.example"]}]})",
       "routing: rule 1: invalid action \"\"", ""},
      {"action needing escapes", R"({"rules": [{"action": "blo\"ck\n"}]})",
       "routing: rule 0: invalid action \"blo\\\"ck\\n\"", ""},
      {"bad cidr",
       R"({"rules": [{"action": "direct"}, {"cidrs": ["10.0.0.0/8", "10.0.0.0/33"], "action": "block"}]})",
       "routing: rule 1: bad cidr \"10.0.0.0/33\": ", ""},
      {"zone in a cidr", R"({"rules": [{"cidrs": ["fe80::%eth0/64"], "action": "block"}]})",
       "routing: rule 0: bad cidr \"fe80::%eth0/64\": ", ""},
      {"bad geoip cidr in rule 2",
       R"({"rules": [{"action": "direct"}, {"action": "direct"}, {"geoip": {"de": ["2a02::/16", "bad"]}, "action": "direct"}]})",
       "routing: rule 2: bad geoip cidr \"bad\": ", ""},
      {"the first failure wins",
       R"({"rules": [{"cidrs": ["nope"], "action": "direct"}, {"action": "Block"}]})",
       "routing: rule 0: bad cidr \"nope\": ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = ErrorOf(c.file);
    // rfind with position 0 only tries a match starting at index 0, so it returns 0 exactly when
    // got begins with want_prefix.
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
    // An empty want_part makes find return 0, so this check passes for any text in the cases that
    // leave it empty.
    EXPECT_NE(got.find(c.want_part), std::string::npos) << got;
  }
}

TEST(RoutingTest, DefaultsAndKeys) {
  struct Case {
    const char* name;
    std::string file;
    std::string def;
    std::vector<std::string> direct;
  };
  // In every case the file must parse. def is the expected default and direct the expected
  // DirectPrefixes texts. Empty, null and empty-default documents all give "tunnel". Unknown keys
  // are skipped, and keys match whatever their case, but an exact spelling outranks a case-only
  // match. The last duplicate wins, and null lists count as empty.
  const std::vector<Case> cases = {
      {"empty document", "{}", "tunnel", {}},
      {"null document", "null", "tunnel", {}},
      {"empty default", R"({"default": ""})", "tunnel", {}},
      {"any default is kept", R"({"default": "Sideways"})", "Sideways", {}},
      {"other keys ignored", R"({"version": 3, "default": "block", "x": {"y": []}})", "block", {}},
      {"keys match ignoring case",
       R"({"Default": "direct", "Rules": [{"CIDRS": ["10.0.0.0/8"], "Action": "direct"}]})",
       "direct",
       {"10.0.0.0/8"}},
      {"the last duplicate wins", R"({"default": "a", "default": "b"})", "b", {}},
      {"an exact key wins over a case match",
       R"({"rules": [{"cidrs": ["10.0.0.0/8"], "action": "direct"}], "Rules": []})",
       "tunnel",
       {"10.0.0.0/8"}},
      {"null lists",
       R"({"rules": [{"cidrs": null, "geoip": null, "action": "direct"}]})",
       "tunnel",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Parse(c.file);
    // ASSERT returns from the whole test on the first failing case, so e-> is never reached on an
    // error result.
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->def(), c.def);
    EXPECT_EQ(Texts(e->DirectPrefixes()), c.direct);
  }
}

TEST(RoutingTest, PrefixListsLongestFirstPerAction) {
  auto e = Parse(R"({"rules": [
    {"cidrs": ["10.0.0.0/8"], "action": "direct"},
    {"cidrs": ["10.1.0.0/16"], "action": "block"},
    {"cidrs": ["192.168.1.0/24"], "action": "direct"}]})");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(Texts(e->DirectPrefixes()), (std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/8"}));
  EXPECT_EQ(Texts(e->BlockPrefixes()), (std::vector<std::string>{"10.1.0.0/16"}));

  // geoip lists join the address rules; host bits stay; "tunnel" ranges are in neither list;
  // equal lengths keep file order; IPv6 and IPv4 sort together by length.
  auto g = Parse(R"({"rules": [
    {"cidrs": ["10.1.2.3/8", "172.16.0.0/12"], "action": "direct"},
    {"cidrs": ["100.64.0.0/10"], "action": "tunnel"},
    {"geoip": {"a": ["2001:db8::/32"], "b": ["11.0.0.0/8"]}, "action": "direct"},
    {"geoip": {"x": ["198.51.100.0/24", "2001:db8:1::/48"]}, "cidrs": ["203.0.113.7/32"], "action": "block"}]})");
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(Texts(g->DirectPrefixes()), (std::vector<std::string>{"2001:db8::/32", "172.16.0.0/12",
                                                                  "10.1.2.3/8", "11.0.0.0/8"}));
  // Block ranges from geoip and cidrs mix by length alone: /48, then /32, then /24.
  EXPECT_EQ(Texts(g->BlockPrefixes()),
            (std::vector<std::string>{"2001:db8:1::/48", "203.0.113.7/32", "198.51.100.0/24"}));
  // cidrs() keeps the ranges of every action, the tunnel one included: 2 + 1 + 2 + 3 = 8.
  EXPECT_EQ(g->cidrs().size(), 8u);
}

// Domains are stored normalised in exact(), so the second rule's "mail.example.com" replaces the
// first rule's " Mail.Example.COM. ". Suffixes are normalised and ordered longest first:
// "internal.example" (16 characters), then ".corp" (5), whose leading dot stays, then "x" (1).
TEST(RoutingTest, HostNamesAndSuffixesAreNormalisedAndKept) {
  auto e = Parse(R"({"rules": [
    {"domains": [" Mail.Example.COM. ", "a.example"], "suffixes": [".corp"], "action": "direct"},
    {"domains": ["mail.example.com"], "suffixes": ["internal.example.", "x"], "action": "block"}]})");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->exact().at("mail.example.com"), "block") << "a later rule overrides";
  EXPECT_EQ(e->exact().at("a.example"), "direct");
  ASSERT_EQ(e->suffixes().size(), 3u);
  EXPECT_EQ(e->suffixes()[0].suffix, "internal.example");
  EXPECT_EQ(e->suffixes()[1].suffix, ".corp");
  EXPECT_EQ(e->suffixes()[2].suffix, "x");
  // Host and suffix rules contribute no address prefixes.
  EXPECT_TRUE(e->DirectPrefixes().empty());

  struct Case {
    const char* in;
    const char* want;
  };
  // Only one trailing dot is dropped ("a.." gives "a."). Tabs and newlines count as white space,
  // and "." and "" both normalise to the empty text.
  for (const Case& c : {Case{" Example.COM. ", "example.com"}, Case{"a..", "a."},
                        Case{"\tHOST\n", "host"}, Case{".", ""}, Case{"", ""}}) {
    EXPECT_EQ(normalizeHost(c.in), c.want) << c.in;
  }
}

// build reports the failing rule index and returns no engine even though rule 0 is valid. After
// rule 1 is corrected, the same vector builds, and the empty default becomes "tunnel".
TEST(RoutingTest, BuildFailsWithoutAPartialEngine) {
  std::vector<Rule> rules(2);
  rules[0].cidrs = {"10.0.0.0/8"};
  rules[0].action = "direct";
  rules[1].action = "drop";
  auto e = build("", rules);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "routing: rule 1: invalid action \"drop\"");
  rules[1].action = "block";
  auto ok = build("", rules);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->def(), "tunnel");
}

}  // namespace
}  // namespace qv::routing
