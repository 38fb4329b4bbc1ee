#include "platform/base/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

TEST(DurationText, Formats) {
  const std::pair<Duration, const char*> cases[] = {
      {Duration(0), "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {3500ms, "3.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
  }
}

TEST(DurationText, ParsesValidTexts) {
  const std::pair<const char*, Duration> cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\xc2\xb5s", 10us},
      {"10\xce\xbcs", 10us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.000000001s", 1s + 1ns},
      {"0.3333333333333333333h", 20min},
      {"1h1h", 2h},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = ParseDuration(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->count(), want.count());
  }
}

TEST(DurationText, RejectsInvalidTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {"1\xc3\xa9s", R"(time: unknown unit "\xc3\xa9s" in duration "1\xc3\xa9s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = ParseDuration(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(DurationText, FormatThenParseIsIdentity) {
  const int64_t samples[] = {1,
                             999,
                             1000,
                             123456789,
                             1000000000,
                             59999999999,
                             3600000000001,
                             86400000000000,
                             987654321987654321,
                             -42,
                             -3600000000000};
  for (int64_t n : samples) {
    auto r = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(r->count(), n);
  }
}

}  // namespace
}  // namespace qv
