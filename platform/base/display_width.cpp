#include "platform/base/display_width.h"

#include <algorithm>
#include <iterator>

#include "platform/base/utf8.h"

namespace qv {
namespace {

#include "platform/base/display_width_table.inc"

template <size_t N>
bool InRanges(const char32_t (&ranges)[N][2], char32_t r) {
  // The first range that ends at or after r.
  const auto* it =
      std::lower_bound(std::begin(ranges), std::end(ranges), r,
                       [](const char32_t(&range)[2], char32_t v) { return range[1] < v; });
  return it != std::end(ranges) && (*it)[0] <= r;
}

}  // namespace

const char* const kDisplayWidthUnicodeVersion = QV_DISPLAY_WIDTH_UNICODE_VERSION;

int RuneWidth(char32_t r) {
  if (r < 0x300) return 1;  // neither table starts below the combining diacritics
  if (InRanges(kZeroWidthRanges, r)) return 0;
  if (InRanges(kWideRanges, r)) return 2;
  return 1;
}

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    width += static_cast<size_t>(RuneWidth(d.rune));
    s.remove_prefix(d.size);
  }
  return width;
}

}  // namespace qv
