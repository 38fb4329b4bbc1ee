/*
 * Tests the RFC 3339 parser and formatter, the conversions between OffsetTime and qv::Time, and
 * the civil-date helpers. Table-driven cases pin the parsed fields, the canonical formatted text
 * and the exact error messages. Round-trip tests send values through FormatRFC3339Nano,
 * ParseRFC3339 and ToTime/FromTime at the extremes of Time and at offsets up to ±23:59. A
 * fixed-seed generator samples the full 0001-9999 range, and a final test walks every civil day of
 * that range.
 */
#include "platform/base/time_text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// One accepted text with the fields it must parse to; `formatted` can differ from `text` because
// formatting is canonical: "+00:00" becomes "Z" and trailing fraction zeros are dropped.
struct ParseCase {
  const char* text;
  int64_t unix_seconds;
  int32_t nanos;
  // Seconds east of UTC, as in OffsetTime::offset_seconds.
  int32_t offset;
  const char* formatted;  // FormatRFC3339Nano of the parsed value
};

// The instant moves against the offset. 15:04:05-07:00 is 1136214245 + 25200 = 1136239445.
// 15:04:05+23:59 is 1136214245 - 86340 = 1136127905.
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
    // ASSERT returns from the whole test on the first failure, which keeps the dereferences below
    // from touching an error result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->unix_seconds, c.unix_seconds);
    EXPECT_EQ(r->nanos, c.nanos);
    EXPECT_EQ(r->offset_seconds, c.offset);
    EXPECT_EQ(FormatRFC3339Nano(*r), c.formatted);
  }
}

TEST(TimeText, RejectsInvalidTextsQuotingTheInput) {
  // Layout errors quote the unparsed remainder and the layout element it failed; range and
  // trailing-text errors leave out the "as" part. Control bytes such as '\n' and non-ASCII bytes
  // appear as \xNN.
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
    // The whole message is compared, so any change in the wording or quoting breaks these cases.
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(TimeText, ZeroValueAndConversions) {
  // A default OffsetTime must equal the parsed zero text exactly, offset 0 included.
  OffsetTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  auto parsed_zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed_zero.ok());
  EXPECT_EQ(*parsed_zero, zero);
  // The zero instant written in another zone is still zero, but not equal (offset differs).
  OffsetTime shifted = zero;
  // Same instant, one hour east: IsZero and SameInstant look only at the instant, while == also
  // compares the offset.
  shifted.offset_seconds = 3600;
  EXPECT_TRUE(shifted.IsZero());
  EXPECT_FALSE(shifted == zero);
  EXPECT_TRUE(shifted.SameInstant(zero));
  // One nanosecond after the zero instant is already non-zero.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00.000000001Z")->IsZero());

  // Times before 1970 keep nanos in 0..999999999.
  const Time before = Time(std::chrono::nanoseconds(-1500000000));
  OffsetTime o = OffsetTime::FromTime(before, -3600);
  EXPECT_EQ(o.unix_seconds, -2);
  EXPECT_EQ(o.nanos, 500000000);
  EXPECT_EQ(FormatRFC3339Nano(o), "1969-12-31T22:59:58.5-01:00");
  EXPECT_EQ(FormatRFC3339Nano(before), "1969-12-31T23:59:58.5Z");
  auto before_again = o.ToTime();
  ASSERT_TRUE(before_again.ok()) << before_again.error().message();
  EXPECT_EQ(*before_again, before);

  // Full nine-digit fraction, so this round trip only holds if no digit is lost or rounded.
  const Time now = Time(std::chrono::nanoseconds(1765780200123456789));
  EXPECT_EQ(FormatRFC3339Nano(now), "2025-12-15T06:30:00.123456789Z");
  auto back = ParseRFC3339(FormatRFC3339Nano(now));
  ASSERT_TRUE(back.ok());
  auto now_again = back->ToTime();
  ASSERT_TRUE(now_again.ok()) << now_again.error().message();
  EXPECT_EQ(*now_again, now);
}

// Every qv::Time, the extremes included, goes to text and back exactly, in any zone.
TEST(TimeText, EveryTimeRoundTripsThroughText) {
  // Time::min() and Time::max() are the limits of 64-bit nanoseconds; the neighbours one
  // nanosecond inside check that nothing is off by one at either end.
  const struct {
    Time t;
    const char* utc;
  } cases[] = {
      {Time::min(), "1677-09-21T00:12:43.145224192Z"},
      {Time::min() + 1ns, "1677-09-21T00:12:43.145224193Z"},
      {Time(-1ns), "1969-12-31T23:59:59.999999999Z"},
      {Time(), "1970-01-01T00:00:00Z"},
      {Time(1ns), "1970-01-01T00:00:00.000000001Z"},
      {Time::max() - 1ns, "2262-04-11T23:47:16.854775806Z"},
      {Time::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.utc);
    // Includes ±60 and ±86340 (±23:59), so the local date can cross a day boundary even at Time's
    // extremes.
    for (int32_t offset : {0, 60, -60, 19800, 86340, -86340}) {
      const OffsetTime o = OffsetTime::FromTime(c.t, offset);
      // Checks that FromTime normalizes nanos into 0..999999999 for negative Times too, not only
      // positive ones.
      EXPECT_GE(o.nanos, 0);
      EXPECT_LT(o.nanos, 1000000000);
      auto time = o.ToTime();
      ASSERT_TRUE(time.ok()) << time.error().message();
      EXPECT_EQ(*time, c.t);
      auto parsed = ParseRFC3339(FormatRFC3339Nano(o));
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      // The parsed value must equal `o` including its offset, not just the same instant.
      EXPECT_EQ(*parsed, o);
      auto again = parsed->ToTime();
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(*again, c.t);
    }
  }
}

// An instant qv::Time cannot hold is an error, not a clamped value.
TEST(TimeText, InstantsOutsideTimeAreErrors) {
  // -9223372036854775808 ns splits as -9223372037 s plus 145224192 ns, so one nanosecond earlier
  // leaves nanos 145224191.
  OffsetTime before_min;  // one nanosecond before Time::min()
  before_min.unix_seconds = -9223372037;
  before_min.nanos = 145224191;
  // 9223372036854775807 ns is 9223372036 s plus 854775807 ns; one nanosecond later gives
  // 854775808.
  OffsetTime after_max;  // one nanosecond after Time::max()
  after_max.unix_seconds = 9223372036;
  after_max.nanos = 854775808;
  // 253402300799 is 9999-12-31T23:59:59Z. Written at -23:59, that local reading is an instant
  // 86340 s later, the latest one a four-digit year can spell.
  OffsetTime last;  // the last instant text can spell
  last.unix_seconds = 253402300799 + 86340;
  last.nanos = 999999999;
  last.offset_seconds = -86340;
  // The error message formats the instant with its own offset, as the `last` case shows.
  const std::pair<OffsetTime, const char*> cases[] = {
      {OffsetTime{}, "time 0001-01-01T00:00:00Z is outside the range of Time"},
      {last, "time 9999-12-31T23:59:59.999999999-23:59 is outside the range of Time"},
      {before_min, "time 1677-09-21T00:12:43.145224191Z is outside the range of Time"},
      {after_max, "time 2262-04-11T23:47:16.854775808Z is outside the range of Time"},
  };
  for (const auto& [o, want] : cases) {
    SCOPED_TRACE(want);
    auto t = o.ToTime();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), want);
  }
}

// Texts across the whole accepted range, in every zone from -23:59 to +23:59, format back to
// themselves; the extremes are checked exactly and the rest sampled.
TEST(TimeText, WholeRangeRoundTripsInEveryZone) {
  // Because the offset shifts the local reading, instants up to 23:59 before 0001-01-01Z or after
  // 9999-12-31Z must still parse and format. The last two edges lie just outside Time and must
  // still work as text.
  const char* edges[] = {
      "0001-01-01T00:00:00Z",
      "0001-01-01T00:00:00+23:59",
      "0001-01-01T00:00:00-23:59",
      "0001-01-01T00:00:00.000000001-00:01",
      "9999-12-31T23:59:59.999999999Z",
      "9999-12-31T23:59:59.999999999-23:59",
      "9999-12-31T23:59:59.999999999+23:59",
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775808Z",
  };
  for (const char* text : edges) {
    SCOPED_TRACE(text);
    auto parsed = ParseRFC3339(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*parsed), text);
  }

  const int64_t first_day = DaysFromCivil(1, 1, 1);
  // Inclusive count of days from 0001-01-01 through 9999-12-31.
  const int64_t day_span = DaysFromCivil(9999, 12, 31) - first_day + 1;
  // Fixed seed, so every run samples the same values and a failure can be reproduced.
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Drops the low bits, whose values cycle quickly in this kind of generator.
    return state >> 11;
  };
  for (int i = 0; i < 20000; ++i) {
    const CivilDate date = CivilFromDays(first_day + static_cast<int64_t>(next() % day_span));
    const int64_t second_of_day = static_cast<int64_t>(next() % 86400);
    // About one case in three has no fraction, which exercises the fraction-less form. The second
    // next() runs only in the other branch.
    const int64_t nanos = static_cast<int64_t>(next() % 3 == 0 ? 0 : next() % 1000000000);
    // Whole minutes from -1439 to 1439, i.e. -23:59..+23:59.
    const int64_t offset_minutes = static_cast<int64_t>(next() % (2 * 1439 + 1)) - 1439;
    OffsetTime o;
    o.offset_seconds = static_cast<int32_t>(offset_minutes * 60);
    // Local wall-clock seconds minus the offset give the UTC instant. Local 00:30 at +01:00 is
    // 23:30 UTC the day before, matching 1136158200 above.
    o.unix_seconds =
        DaysFromCivil(date.year, date.month, date.day) * 86400 + second_of_day - o.offset_seconds;
    o.nanos = static_cast<int32_t>(nanos);
    const std::string text = FormatRFC3339Nano(o);
    auto parsed = ParseRFC3339(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
    // Equality covers unix_seconds, nanos and offset, so a parse that reaches the right instant
    // with the wrong offset still fails.
    ASSERT_EQ(*parsed, o) << text;
    // Where qv::Time holds the instant, the conversion is exact both ways.
    if (auto t = parsed->ToTime(); t.ok()) {
      ASSERT_TRUE(OffsetTime::FromTime(*t, o.offset_seconds) == o) << text;
    }
  }
}

TEST(TimeText, SameInstantAcrossOffsets) {
  auto a = ParseRFC3339("2006-01-02T15:04:05Z");
  auto b = ParseRFC3339("2006-01-02T08:04:05-07:00");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->SameInstant(*b));
  // The offsets differ, so == is false even though both parse to the same instant.
  EXPECT_FALSE(*a == *b);
  auto ta = a->ToTime();
  auto tb = b->ToTime();
  ASSERT_TRUE(ta.ok() && tb.ok());
  EXPECT_EQ(*ta, *tb);
}

// About 3.65 million days; the loop stops at the first mismatch so a bad formula cannot flood the
// output.
TEST(TimeText, CivilDaysRoundTripOverTheWholeRange) {
  // Walk every day of years 0001-9999 and compare with a simple month-by-month count.
  int64_t days = DaysFromCivil(1, 1, 1);
  // Ties DaysFromCivil to OffsetTime::kZeroUnixSeconds, the zero time's unix second.
  EXPECT_EQ(days * 86400, OffsetTime::kZeroUnixSeconds);
  for (int64_t y = 1; y <= 9999; ++y) {
    for (int m = 1; m <= 12; ++m) {
      // `days` advances with `d`, so it is the expected running count of days and needs no date
      // arithmetic of its own.
      for (int d = 1; d <= DaysInMonth(y, m); ++d, ++days) {
        const CivilDate c = CivilFromDays(days);
        if (c.year != y || c.month != m || c.day != d || DaysFromCivil(y, m, d) != days) {
          // FAIL() returns from the test at the first mismatch.
          FAIL() << "mismatch at " << y << "-" << m << "-" << d;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
