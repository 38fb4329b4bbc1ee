#include "platform/base/tabwriter.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "platform/base/display_width.h"
#include "platform/base/quote.h"

namespace qv {
namespace {

std::string Aligned(std::string_view text, size_t min_width, size_t padding) {
  std::ostringstream out;
  TabWriter tw(out, min_width, padding);
  tw.Write(text);
  tw.Flush();
  return out.str();
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

size_t Width(std::string_view s) { return DisplayWidth(s); }

// Cell j of line i is padded to the widest cell j over the run of neighbouring lines that
// have a cell j that is not their last one.
std::string Reference(std::string_view text, size_t min_width, size_t padding) {
  std::vector<std::vector<std::string>> lines;
  for (const std::string& l : Split(text, '\n')) lines.push_back(Split(l, '\t'));
  auto in_column = [&](size_t i, size_t j) { return j + 1 < lines[i].size(); };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t j = 0; j < lines[i].size(); ++j) {
      out += lines[i][j];
      if (!in_column(i, j)) continue;
      size_t first = i, last = i;
      while (first > 0 && in_column(first - 1, j)) --first;
      while (last + 1 < lines.size() && in_column(last + 1, j)) ++last;
      size_t width = min_width;
      for (size_t k = first; k <= last; ++k) {
        width = std::max(width, Width(lines[k][j]) + padding);
      }
      out.append(width - Width(lines[i][j]), ' ');
    }
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

TEST(TabWriter, PadsEachColumnBlockToItsWidestCell) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      // The second line has no second column, so the third starts a new block.
      {"a\tb\tc\naa\tbbb\n\nx\ty\n", "a   b  c\naa  bbb\n\nx  y\n"},
      // An empty last cell: the cell before it is still padded.
      {"ab\tc\t\nd\teeee\t\n", "ab  c     \nd   eeee  \n"},
      // Widths are terminal columns, not bytes or code points: 日本 takes four, e + U+0301 one.
      {"\xe6\x97\xa5\xe6\x9c\xac\tx\nab\ty\ne\xcc\x81\tz\n",
       "\xe6\x97\xa5\xe6\x9c\xac  x\nab    y\ne\xcc\x81     z\n"},
      // An unfinished last line is written by Flush.
      {"a\tb\nccc\td", "a    b\nccc  d"},
  };
  for (const auto& c : cases) EXPECT_EQ(Aligned(c.in, 0, 2), c.want) << Quote(c.in);
}

TEST(TabWriter, MatchesTheReferenceOnRandomTables) {
  const char* pieces[] = {
      "",     "a",         "bb", "peer-1", "100.64.0.1", "\xc3\xa9", "\xe5\x90\x8d\xe7\xa7\xb0",
      "\xff", "e\xcc\x81", "x y"};
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const int lines = static_cast<int>(rng() % 8);
    for (int l = 0; l < lines; ++l) {
      const int cells = static_cast<int>(rng() % 5);
      for (int c = 0; c < cells; ++c) {
        text += pieces[rng() % std::size(pieces)];
        text += '\t';
      }
      text += pieces[rng() % std::size(pieces)];
      if (l + 1 < lines || rng() % 2) text += '\n';
    }
    const size_t min_width = rng() % 4 == 0 ? rng() % 8 : 0;
    const size_t padding = rng() % 4;
    // Feed the text in random pieces: where Write calls split it must not matter.
    std::ostringstream out;
    TabWriter tw(out, min_width, padding);
    for (size_t i = 0; i < text.size();) {
      const size_t n = std::min<size_t>(text.size() - i, 1 + rng() % 6);
      tw.Write(std::string_view(text).substr(i, n));
      i += n;
    }
    tw.Flush();
    ASSERT_EQ(out.str(), Reference(text, min_width, padding))
        << Quote(text) << " min_width=" << min_width << " padding=" << padding;
  }
}

TEST(TabWriter, ALineWithoutCellsWritesOutWhatCameBefore) {
  std::ostringstream out;
  TabWriter tw(out, 0, 2);
  tw.Write("a\tb\nccc\td\nplain\n");
  EXPECT_EQ(out.str(), "a    b\nccc  d\nplain\n");
  tw.Write("e\tf\n");
  EXPECT_EQ(out.str(), "a    b\nccc  d\nplain\n") << "a line with cells waits for the flush";
  tw.Flush();
  EXPECT_EQ(out.str(), "a    b\nccc  d\nplain\ne  f\n");
}

}  // namespace
}  // namespace qv
