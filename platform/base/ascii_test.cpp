#include "platform/base/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
namespace {

using namespace std::string_view_literals;

// Each set trims its own characters and leaves the one that tells it from the next wider set,
// so a call site moved to the wrong set fails here.
TEST(Ascii, TrimsRemoveExactlyTheirSetAtEachEnd) {
  struct Case {
    std::string_view in, set, left, right, both;
  };
  const std::vector<Case> cases = {
      {"", kAsciiSpace, "", "", ""},
      {" \t\n\v\f\r", kAsciiSpace, "", "", ""},
      {" a b\f", kAsciiSpace, "a b\f", " a b", "a b"},
      {"\fa\f", kSpaceTabCRLFVTab, "\fa\f", "\fa\f", "\fa\f"},
      {"\v\r\n\t a \v", kSpaceTabCRLFVTab, "a \v", "\v\r\n\t a", "a"},
      {"\va\v", kSpaceTabCRLF, "\va\v", "\va\v", "\va\v"},
      {"\r\n a\t\n", kSpaceTabCRLF, "a\t\n", "\r\n a", "a"},
      {"\na\n", kSpaceTabCR, "\na\n", "\na\n", "\na\n"},
      {"\r\t a \r", kSpaceTabCR, "a \r", "\r\t a", "a"},
      {"\ra\r", kSpaceTab, "\ra\r", "\ra\r", "\ra\r"},
      {"\t a b \t", kSpaceTab, "a b \t", "\t a b", "a b"},
      {"\ta\t", kSpaceCRLF, "\ta\t", "\ta\t", "\ta\t"},
      {"\r\n a \r\n", kSpaceCRLF, "a \r\n", "\r\n a", "a"},
      {"\ra\r", kSpaceLF, "\ra\r", "\ra\r", "\ra\r"},
      {"\n a \n", kSpaceLF, "a \n", "\n a", "a"},
      {" a ", kLineEnds, " a ", " a ", " a "},
      {"\r\na\n\r", kLineEnds, "a\n\r", "\r\na", "a"},
      // A NUL is not white space in any set.
      {"\0 a \0"sv, kAsciiSpace, "\0 a \0"sv, "\0 a \0"sv, "\0 a \0"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in=\"" << c.in << "\" set=\"" << c.set << "\"");
    EXPECT_EQ(TrimLeft(c.in, c.set), c.left);
    EXPECT_EQ(TrimRight(c.in, c.set), c.right);
    EXPECT_EQ(Trim(c.in, c.set), c.both);
  }
  EXPECT_EQ(TrimAsciiSpace("\f x \v"), "x");
  EXPECT_EQ(TrimSpaceTab("\t x \r"), "x \r");
}

TEST(Ascii, AsciiSpaceIsIsspaceInTheCLocale) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(IsAsciiSpace(static_cast<char>(c)), std::isspace(c) != 0) << c;
  }
}

TEST(Ascii, AnEmptyTrimStaysInsideItsInput) {
  const std::string_view in = "  ";
  for (std::string_view got : {TrimLeft(in, kSpaceTab), TrimRight(in, kSpaceTab)}) {
    EXPECT_TRUE(got.empty());
    EXPECT_GE(got.data(), in.data());
    EXPECT_LE(got.data(), in.data() + in.size());
  }
}

TEST(Ascii, InterfaceNamesAreShortPlainWords) {
  struct Case {
    std::string_view name;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"en0", true},
           {"utun12", true},
           {"bridge-100.a_b", true},
           {"abcdefghijklmno", true},  // 15
           {"abcdefghijklmnop", false},
           {"", false},
           {"en 0", false},
           {"en0\n", false},
           {"en0;", false},
           {"(en0)", false},
           {"en%0", false},
           {"en/0", false},
           {"\0en"sv, false},
           {"en\xc3\xa9", false},
       }) {
    EXPECT_EQ(ValidInterfaceName(c.name), c.want) << "\"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace qv
