#include "platform/base/quote.h"

#include <gtest/gtest.h>

#include "platform/base/utf8.h"

namespace qv {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // U+1F600 printable
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},          // C1 controls
      {"\xc2\xa0|\xc2\xad", R"("\u00a0|\u00ad")"},        // no-break space, soft hyphen
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},  // line/paragraph separators
      {"\xef\xbb\xbf", R"("\ufeff")"},                    // byte order mark
      {"\xe2\x80\x8b", R"("\u200b")"},                    // zero width space
      {"\xe3\x80\x80", R"("\u3000")"},                    // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},            // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe6\x97", R"("\xe6\x97")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(Quote(in), want);
  }
}

TEST(Quote, NeedsQuotingFollowsKeyValueRules) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", false},
      {"127.0.0.1:53", false},
      {"a/b-c_d.e,f;g", false},
      {"back\\slash", false},
      {"del\x7f", false},
      {"with space", true},
      {"k=v", true},
      {"say\"hi\"", true},
      {"tab\t", true},
      {"line\n", true},
      {"caf\xc3\xa9", false},
      {"\xe6\x97\xa5\xe6\x9c\xac", false},
      {"nb\xc2\xa0sp", true},
      {"\xc2\x85", true},
      {"\xe2\x80\xa8", true},
      {"\xef\xbf\xbd", true},
      {"bad\xff", true},
      {"\xee\x80\x80", true},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(Quote(in));
    EXPECT_EQ(NeedsQuoting(in), want);
  }
}

TEST(Quote, PrintableAndSpaceClassesAgreeWithQuoting) {
  // Every rune Quote keeps as is must be printable and vice versa, over the whole code space.
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (!IsValidRune(r) || r == '"' || r == '\\') continue;
    std::string s;
    AppendRune(s, r);
    const bool kept = Quote(s) == "\"" + s + "\"";
    if (kept != IsPrintRune(r)) FAIL() << "rune " << static_cast<uint32_t>(r);
  }
  EXPECT_TRUE(IsPrintRune(' '));
  EXPECT_FALSE(IsPrintRune(0xA0));
  EXPECT_TRUE(IsPrintRune(0xFFFD));
  EXPECT_TRUE(IsPrintRune(0x4E2D));
  EXPECT_FALSE(IsPrintRune(0x110000));
  EXPECT_TRUE(IsSpaceRune(0x2009));
  EXPECT_TRUE(IsSpaceRune('\v'));
  EXPECT_FALSE(IsSpaceRune(0x200B));
  EXPECT_FALSE(IsSpaceRune('x'));
}

TEST(Utf8, DecodeRoundTripsEveryValidRune) {
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (!IsValidRune(r)) continue;
    std::string s;
    AppendRune(s, r);
    const DecodedRune d = DecodeRune(s);
    if (d.rune != r || d.size != s.size() || !IsValidUtf8(s)) {
      FAIL() << "rune " << static_cast<uint32_t>(r);
    }
  }
  std::string s;
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

TEST(Utf8, RejectsMalformedSequences) {
  const char* bad[] = {"\x80",
                       "\xbf",
                       "\xc0\x80",
                       "\xc1\xbf",
                       "\xe0\x80\x80",
                       "\xe0\x9f\xbf",
                       "\xed\xa0\x80",
                       "\xed\xbf\xbf",
                       "\xf0\x80\x80\x80",
                       "\xf0\x8f\xbf\xbf",
                       "\xf4\x90\x80\x80",
                       "\xf5\x80\x80\x80",
                       "\xc3",
                       "\xe2\x82",
                       "\xc3\x28",
                       "\xe2\x28\xa1",
                       "\xff"};
  for (const char* b : bad) {
    SCOPED_TRACE(Quote(b));
    EXPECT_FALSE(IsValidUtf8(b));
    const DecodedRune d = DecodeRune(b);
    EXPECT_EQ(d.rune, kRuneError);
    EXPECT_EQ(d.size, 1u);
  }
  EXPECT_EQ(DecodeRune("").size, 0u);
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("\xed\x9f\xbf\xee\x80\x80"));  // U+D7FF, U+E000 around the surrogates
}

TEST(SanitizeTerminalText, ReplacesWhatCouldDriveOrReorderTheTerminal) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"laptop.alice", "laptop.alice"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"\x1b]2;pwned\x07\x1b[2J", r + "]2;pwned" + r + r + "[2J"},
      {std::string("a\0b", 3), "a" + r + "b"},
      {"\t\n\r\x1f\x7f", r + r + r + r + r},
      {"\xc2\x80\xc2\x9b\xc2\x9f", r + r + r},   // C1, CSI among them
      {"\xc2\xa0\xc2\xad", "\xc2\xa0\xc2\xad"},  // printable or not, only the listed ranges go
      {"\xe2\x80\xa8\xe2\x80\xa9", r + r},
      {"\xe2\x80\xaa\xe2\x80\xae", r + r},               // U+202A, U+202E
      {"\xe2\x80\xa9\xe2\x80\xaf", r + "\xe2\x80\xaf"},  // U+2029 goes, U+202F stays
      {"\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xa5\xe2\x81\xaa", r + r + "\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xff\xfe", r + r},
      {"a\xc3", "a" + r},             // truncated
      {"\xe2\x28\xa1", r + "(" + r},  // bad continuation: each bad byte once
      {"\xed\xa0\x80", r + r + r},    // surrogate
      {"\xef\xbf\xbd", r},            // a real U+FFFD stays one
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(SanitizeTerminalText(in), want) << Quote(in);
  }
}

}  // namespace
}  // namespace qv
