#include "platform/json/text.h"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(JsonQuote, EscapesAsOurPeersWrite) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      // Backspace and form feed get no short escape.
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"/ and \x7f stay", "\"/ and \x7f stay\""},
      {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // A valid U+FFFD is copied; only invalid bytes are escaped, one \ufffd per byte.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

TEST(ValidUTF8, ReplacesEachBadByteAndKeepsGoodText) {
  EXPECT_EQ(ToValidUTF8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(ToValidUTF8("a\xff\xc3z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_TRUE(IsValidUTF8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xf0\x9f\x98"));
  EXPECT_FALSE(IsValidUTF8("\xe0\x80\xaf"));                   // overlong '/'
  EXPECT_EQ(ValidUTF8SequenceLength("\xf4\x8f\xbf\xbf"), 4u);  // U+10FFFF
  EXPECT_EQ(ValidUTF8SequenceLength("\xed\x9f\xbf"), 3u);      // U+D7FF, just below surrogates
  EXPECT_EQ(ValidUTF8SequenceLength(""), 0u);
  // Once replaced, the text quotes without escapes: read, write and read again is stable.
  const std::string fixed = ToValidUTF8("x\x80y");
  EXPECT_EQ(Quote(fixed), "\"x\xef\xbf\xbdy\"");
}

}  // namespace
}  // namespace qv::json

namespace qv::json {
namespace {

TEST(Indent, LaysOutNestedValuesAndKeepsStringsIntact) {
  const std::string compact = R"({"a":[1,{"b":"x:, {[\"]}"}],"e":{},"f":[],"g":{"h":null}})";
  EXPECT_EQ(Indent(compact, "", "  "),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x:, {[\\\"]}\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"g\": {\n"
            "    \"h\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(Indent(R"({"k":1})", "> ", "\t"), "{\n> \t\"k\": 1\n> }");
  EXPECT_EQ(Indent("[]", "", "  "), "[]");
  EXPECT_EQ(Indent(R"("\\")", "", "  "), R"("\\")");
}

}  // namespace
}  // namespace qv::json
