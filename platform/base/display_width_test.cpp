#include "platform/base/display_width.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/quote.h"
#include "platform/base/utf8.h"

namespace qv {
namespace {

TEST(DisplayWidth, ColumnsOnATerminal) {
  const struct {
    const char* text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"peer-1", 6},
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},              // 日本: wide
      {"nas-\xe5\x90\x8d\xe7\xa7\xb0", 8},          // nas-名称: mixed
      {"\xed\x95\x9c\xea\xb5\xad", 4},              // 한국: precomposed syllables
      {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", 2},  // 한 from conjoining jamo
      {"\xef\xbc\xa1\xef\xbc\xa2", 4},              // ＡＢ: fullwidth
      {"\xef\xbd\xb1", 1},                          // ｱ: halfwidth katakana
      {"\xe3\x80\x80", 2},                          // ideographic space
      {"\xe3\x82\xab\xe3\x82\x99", 2},              // カ + combining voiced mark
      {"e\xcc\x81", 1},                             // e + combining acute
      {"\xc3\xa9", 1},                              // é precomposed
      {"a\xe2\x80\x8b"
       "b",
       2},  // zero width space
      {"a\xc2\xad"
       "b",
       3},                      // soft hyphen is drawn
      {"\xe2\x98\x86", 1},      // ☆: ambiguous counts narrow
      {"\xf0\x9f\x98\x80", 2},  // 😀: emoji presentation
      {"\xf0\xa0\x80\x80", 2},  // U+20000, supplementary ideograph
      {"\xff"
       "a\xc3",
       3},                  // invalid bytes: one each
      {"\xef\xbf\xbd", 1},  // U+FFFD itself
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.want) << Quote(c.text);
}

// Every code point against the Unicode Character Database the table was generated from,
// when Debian's unicode-data package is installed in the same version.
TEST(DisplayWidth, TableMatchesTheCharacterDatabase) {
  const std::string dir = "/usr/share/unicode/";
  std::ifstream eaw(dir + "EastAsianWidth.txt");
  std::ifstream data(dir + "UnicodeData.txt");
  std::string first;
  if (!eaw || !data || !std::getline(eaw, first)) {
    GTEST_SKIP() << "unicode-data is not installed (" << dir << ")";
  }
  const std::string want = std::string("# EastAsianWidth-") + kDisplayWidthUnicodeVersion + ".txt";
  if (first.rfind(want, 0) != 0) {
    GTEST_SKIP() << "installed Unicode data is not version " << kDisplayWidthUnicodeVersion << ": "
                 << first;
  }
  std::vector<int> width(kMaxRune + 1, 1);
  size_t wide = 0;
  for (std::string line; std::getline(eaw, line);) {
    line = line.substr(0, line.find('#'));
    unsigned lo = 0, hi = 0;
    char w[3] = {};
    if (std::sscanf(line.c_str(), "%x..%x ; %2s", &lo, &hi, w) != 3) {
      if (std::sscanf(line.c_str(), "%x ; %2s", &lo, w) != 2) continue;
      hi = lo;
    }
    if (std::string(w) != "W" && std::string(w) != "F") continue;
    for (unsigned r = lo; r <= hi; ++r, ++wide) width[r] = 2;
  }
  ASSERT_GT(wide, 100000u);
  for (std::string line; std::getline(data, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ';');) f.push_back(field);
    if (f.size() < 3) continue;
    const auto r = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    if (f[2] == "Mn" || f[2] == "Me" || (f[2] == "Cf" && r != 0xAD)) width[r] = 0;
  }
  for (char32_t r = 0x1160; r <= 0x11FF; ++r) width[r] = 0;
  for (char32_t r = 0xD7B0; r <= 0xD7FF; ++r) width[r] = 0;
  size_t bad = 0;
  for (char32_t r = 0; r <= kMaxRune && bad < 10; ++r) {
    if (RuneWidth(r) != width[r]) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r) << ": " << RuneWidth(r)
                    << ", want " << width[r];
      ++bad;
    }
  }
}

}  // namespace
}  // namespace qv
