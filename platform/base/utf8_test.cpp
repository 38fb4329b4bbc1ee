#include "platform/base/utf8.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Utf8, SimpleLowerMapsOneRuneToOne) {
  struct Case {
    char32_t in, want;
  };
  for (const Case& c : std::vector<Case>{
           {U'A', U'a'},       {U'Z', U'z'},     {U'a', U'a'},
           {U'@', U'@'},       {U'[', U'['},     {0x212A, U'k'},  // KELVIN SIGN
           {0x0130, U'i'},      // LATIN CAPITAL LETTER I WITH DOT ABOVE: simple mapping only
           {0x0131, 0x0131},    // dotless i has no lower case of its own
           {0x03A3, 0x03C3},    // SIGMA: never the final form, which needs context
           {0x03C2, 0x03C2},    // final sigma stays
           {0x0100, 0x0101},    // alternating upper/lower block...
           {0x0101, 0x0101},    // ...whose lower-case members stay
           {0x012E, 0x012F},    // last of that run
           {0x0178, 0x00FF},    // Y WITH DIAERESIS maps backwards
           {0x1E9E, 0x00DF},    // CAPITAL SHARP S
           {0x00DF, 0x00DF},    // sharp s: no simple upper/lower pair
           {0x0400, 0x0450},    // Cyrillic
           {0x10400, 0x10428},  // Deseret, outside the BMP
           {0x1E921, 0x1E943},  // last Adlam capital
           {0x1E922, 0x1E922}, {0xFFFD, 0xFFFD}, {0x10FFFF, 0x10FFFF},
       }) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleLower(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t r : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsUnicodeSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // Zero-width space and the BOM look blank but are not white space; neither is U+0008.
  for (char32_t r : {0x08, 0x0E, 0x21, 0x200B, 0x200E, 0xFEFF, 0x3001, 0xFFFD}) {
    EXPECT_FALSE(IsUnicodeSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(Utf8, TrimUnicodeSpace) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {" \t\n", ""},
           {"  a b  ", "a b"},
           {"\u00a0x\u3000", "x"},
           {"\u2028\u2029x\u205f\u1680", "x"},
           {"x\u200b", "x\u200b"},          // not white space
           {"\xff x \xff", "\xff x \xff"},  // an invalid byte is not space
           {" x\xe3\x80", "x\xe3\x80"},     // a cut-off U+3000 is not space either
           {" \x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
       }) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
  }
}

TEST(Utf8, LowerTextReplacesInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"MacBook", "macbook"},
           {"\u212Aelvin", "kelvin"},
           {"\u0130STANBUL", "istanbul"},
           {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},
           {"a\xffZ", "a\uFFFDz"},
           {"\xc3", "\uFFFD"},                      // truncated sequence
           {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong form: two bad bytes
           {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
       }) {
    EXPECT_EQ(LowerText(c.in), c.want) << c.in;
  }
}

// Every code point against the Unicode Character Database the tables were generated from,
// when Debian's unicode-data package is installed in the same version.
TEST(Utf8, TablesMatchTheCharacterDatabase) {
  const std::string dir = "/usr/share/unicode/";
  std::ifstream props(dir + "PropList.txt");
  std::ifstream data(dir + "UnicodeData.txt");
  std::string first;
  if (!props || !data || !std::getline(props, first)) {
    GTEST_SKIP() << "unicode-data is not installed (" << dir << ")";
  }
  const std::string want = std::string("# PropList-") + kUnicodeVersion + ".txt";
  if (first.rfind(want, 0) != 0) {
    GTEST_SKIP() << "installed Unicode data is not version " << kUnicodeVersion << ": " << first;
  }
  std::vector<bool> space(kMaxRune + 1);
  for (std::string line; std::getline(props, line);) {
    line = line.substr(0, line.find('#'));
    if (line.find("; White_Space") == std::string::npos) continue;
    unsigned lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%x..%x", &lo, &hi) != 2) hi = lo;
    for (unsigned r = lo; r <= hi; ++r) space[r] = true;
  }
  std::vector<char32_t> lower(kMaxRune + 1);
  for (char32_t r = 0; r <= kMaxRune; ++r) lower[r] = r;
  size_t mappings = 0;
  for (std::string line; std::getline(data, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ';');) f.push_back(field);
    if (f.size() < 14 || f[13].empty()) continue;
    lower[std::stoul(f[0], nullptr, 16)] = static_cast<char32_t>(std::stoul(f[13], nullptr, 16));
    ++mappings;
  }
  ASSERT_GT(mappings, 1000u);
  size_t bad = 0;
  for (char32_t r = 0; r <= kMaxRune && bad < 10; ++r) {
    if (SimpleLower(r) != lower[r] || IsUnicodeSpace(r) != space[r]) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r);
      ++bad;
    }
  }
}

}  // namespace
}  // namespace qv
