#include "platform/base/time_text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct ParseCase {
  const char* text;
  int64_t unix_seconds;
  int32_t nanos;
  int32_t offset;
  const char* formatted;  // FormatRFC3339Nano of the parsed value
};

TEST(TimeText, ParsesAndFormatsValidTexts) {
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", OffsetTime::kZeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0,
       "9999-12-31T23:59:59.999999999Z"},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0, "2024-02-29T12:00:00Z"},  // leap day
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},   // 400-year leap
      {"2023-12-31T23:59:59Z", 1704067199, 0, 0, "2023-12-31T23:59:59Z"},
      {"2006-01-02T15:04:05.1Z", 1136214245, 100000000, 0, "2006-01-02T15:04:05.1Z"},
      {"2006-01-02T15:04:05.100000000Z", 1136214245, 100000000, 0, "2006-01-02T15:04:05.1Z"},
      {"2006-01-02T15:04:05.000Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.000000001Z", 1136214245, 1, 0, "2006-01-02T15:04:05.000000001Z"},
      // Digits past nanoseconds are dropped, not rounded.
      {"2006-01-02T15:04:05.1234567899Z", 1136214245, 123456789, 0,
       "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05-07:00", 1136239445, 0, -25200, "2006-01-02T15:04:05-07:00"},
      {"2006-01-02T15:04:05+05:30", 1136194445, 0, 19800, "2006-01-02T15:04:05+05:30"},
      {"2006-01-02T00:30:00+01:00", 1136158200, 0, 3600, "2006-01-02T00:30:00+01:00"},
      {"2006-01-02T15:04:05+00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+23:59", 1136127905, 0, 86340, "2006-01-02T15:04:05+23:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->unix_seconds, c.unix_seconds);
    EXPECT_EQ(r->nanos, c.nanos);
    EXPECT_EQ(r->offset_seconds, c.offset);
    EXPECT_EQ(FormatRFC3339Nano(*r), c.formatted);
  }
}

TEST(TimeText, RejectsInvalidTextsQuotingTheInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"xyz", R"(parsing time "xyz" as "2006-01-02T15:04:05Z07:00": cannot parse "xyz" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2023-13-01T00:00:00Z", R"(parsing time "2023-13-01T00:00:00Z": month out of range)"},
      {"2023-00-01T00:00:00Z", R"(parsing time "2023-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2023-04-31T00:00:00Z", R"(parsing time "2023-04-31T00:00:00Z": day out of range)"},
      {"2023-04-00T00:00:00Z", R"(parsing time "2023-04-00T00:00:00Z": day out of range)"},
      {"2023-04-01T24:00:00Z", R"(parsing time "2023-04-01T24:00:00Z": hour out of range)"},
      {"2023-04-01T23:60:00Z", R"(parsing time "2023-04-01T23:60:00Z": minute out of range)"},
      {"2016-12-31T23:59:60Z", R"(parsing time "2016-12-31T23:59:60Z": second out of range)"},
      {"2023-04-01T00:00:00",
       R"(parsing time "2023-04-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2023-04-01t00:00:00Z",
       R"(parsing time "2023-04-01t00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t00:00:00Z" as "T")"},
      {"2023-04-01 00:00:00Z",
       R"(parsing time "2023-04-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {"2023-04-01T00:00:00z",
       R"(parsing time "2023-04-01T00:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2023-4-01T00:00:00Z",
       R"(parsing time "2023-4-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "4-01T00:00:00Z" as "01")"},
      {"2023-04-01T1:00:00Z",
       R"(parsing time "2023-04-01T1:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1:00:00Z" as "15")"},
      {"2023-04-01T00:00:00.Z",
       R"(parsing time "2023-04-01T00:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2023-04-01T00:00:00,5Z",
       R"(parsing time "2023-04-01T00:00:00,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse ",5Z" as "Z07:00")"},
      {"2023-04-01T00:00:00+0100",
       R"(parsing time "2023-04-01T00:00:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2023-04-01T00:00:00+24:00",
       R"(parsing time "2023-04-01T00:00:00+24:00": timezone hour out of range)"},
      {"2023-04-01T00:00:00+01:60",
       R"(parsing time "2023-04-01T00:00:00+01:60": timezone minute out of range)"},
      {"2023-04-01T00:00:00Zjunk",
       R"(parsing time "2023-04-01T00:00:00Zjunk": extra text: "junk")"},
      {"2023-04-01T00:00:00Z\n", R"(parsing time "2023-04-01T00:00:00Z\x0a": extra text: "\x0a")"},
      {"\xc3\xa9",
       R"(parsing time "\xc3\xa9" as "2006-01-02T15:04:05Z07:00": cannot parse "\xc3\xa9" as "2006")"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = ParseRFC3339(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(TimeText, ZeroValueAndConversions) {
  OffsetTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  auto parsed_zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed_zero.ok());
  EXPECT_EQ(*parsed_zero, zero);
  // The zero instant written in another zone is still zero, but not equal (offset differs).
  OffsetTime shifted = zero;
  shifted.offset_seconds = 3600;
  EXPECT_TRUE(shifted.IsZero());
  EXPECT_FALSE(shifted == zero);
  EXPECT_TRUE(shifted.SameInstant(zero));
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00.000000001Z")->IsZero());

  // Times before 1970 keep nanos in 0..999999999.
  const Time before = Time(std::chrono::nanoseconds(-1500000000));
  OffsetTime o = OffsetTime::FromTime(before, -3600);
  EXPECT_EQ(o.unix_seconds, -2);
  EXPECT_EQ(o.nanos, 500000000);
  EXPECT_EQ(FormatRFC3339Nano(o), "1969-12-31T22:59:58.5-01:00");
  EXPECT_EQ(FormatRFC3339Nano(before), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(o.ToTime(), before);

  const Time now = Time(std::chrono::nanoseconds(1765780200123456789));
  EXPECT_EQ(FormatRFC3339Nano(now), "2025-12-15T06:30:00.123456789Z");
  auto back = ParseRFC3339(FormatRFC3339Nano(now));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ToTime(), now);

  // qv::Time spans only about 1678-2262; outside that ToTime saturates.
  EXPECT_EQ(zero.ToTime(), Time::min());
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z")->ToTime(), Time::max());
}

TEST(TimeText, SameInstantAcrossOffsets) {
  auto a = ParseRFC3339("2006-01-02T15:04:05Z");
  auto b = ParseRFC3339("2006-01-02T08:04:05-07:00");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->SameInstant(*b));
  EXPECT_FALSE(*a == *b);
  EXPECT_EQ(a->ToTime(), b->ToTime());
}

TEST(TimeText, CivilDaysRoundTripOverTheWholeRange) {
  // Walk every day of years 0001-9999 and compare with a simple month-by-month count.
  int64_t days = DaysFromCivil(1, 1, 1);
  EXPECT_EQ(days * 86400, OffsetTime::kZeroUnixSeconds);
  for (int64_t y = 1; y <= 9999; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= DaysInMonth(y, m); ++d, ++days) {
        const CivilDate c = CivilFromDays(days);
        if (c.year != y || c.month != m || c.day != d || DaysFromCivil(y, m, d) != days) {
          FAIL() << "mismatch at " << y << "-" << m << "-" << d;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
