/*
 * Tests the hex and base64 codecs: hex round trips with exact error texts, HexDecodeTo checked
 * byte by byte against the strict HexDecode and against buffer-length mismatches, then base64
 * round trips in each alphabet and padding variant and the offsets that strict decoding reports.
 */
#include "platform/base/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qv {
namespace {

TEST(Hex, RoundTripAndErrors) {
  // Encoding gives lowercase digits here, while decoding accepts mixed case, as the next call
  // shows.
  EXPECT_EQ(HexEncode(ToBytes("\x01\xab\xff")), "01abff");
  auto r = HexDecode("01ABff");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ToBytes("\x01\xab\xff"));
  // Error texts are compared exactly: a bad digit is named by its code point and its character.
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_TRUE(HexDecode("").ok());
}

// Every byte at either place of a digit pair, against the strict decoder; then lengths.
TEST(Hex, DecodeToAgreesWithHexDecode) {
  // Putting each of the 256 byte values into one place of the valid pair "a5" covers every valid
  // and invalid digit in both positions.
  for (int c = 0; c < 256; ++c) {
    for (int place = 0; place < 2; ++place) {
      std::string text = "a5";
      text[static_cast<size_t>(place)] = static_cast<char>(c);
      std::array<uint8_t, 1> out{};
      auto want = HexDecode(text);
      // HexDecodeTo reports success as a bool; it must succeed exactly when HexDecode does, and
      // then write the same byte.
      ASSERT_EQ(HexDecodeTo(text, out), want.ok()) << c << " at " << place;
      if (want.ok()) {
        EXPECT_EQ((*want)[0], out[0]) << c << " at " << place;
      }
    }
  }
  // A 4-byte buffer needs exactly 8 digits: 7 and 9 are odd, 10 would give 5 bytes and empty gives
  // none, so each of those fails; empty text into an empty view succeeds.
  std::array<uint8_t, 4> out{};
  EXPECT_TRUE(HexDecodeTo("00Ff7fA0", out));
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_FALSE(HexDecodeTo("00ff7fa", out));
  EXPECT_FALSE(HexDecodeTo("00ff7fa0a", out));
  EXPECT_FALSE(HexDecodeTo("00ff7fa000", out));
  EXPECT_FALSE(HexDecodeTo("", out));
  EXPECT_TRUE(HexDecodeTo("", MutableByteView()));
}

struct B64Case {
  const char* data;
  Base64 variant;
  const char* text;
};

TEST(Base64, EncodesRfc4648VectorsInEveryVariant) {
  // RFC 4648 section 10, plus bytes that differ between the alphabets.
  const B64Case cases[] = {
      {"", Base64::kStd, ""},
      {"f", Base64::kStd, "Zg=="},
      {"fo", Base64::kStd, "Zm8="},
      {"foo", Base64::kStd, "Zm9v"},
      {"foob", Base64::kStd, "Zm9vYg=="},
      {"fooba", Base64::kStd, "Zm9vYmE="},
      {"foobar", Base64::kStd, "Zm9vYmFy"},
      {"f", Base64::kRawStd, "Zg"},
      {"fo", Base64::kRawUrl, "Zm8"},
      {"\xfb\xff", Base64::kStd, "+/8="},
      {"\xfb\xff", Base64::kUrl, "-_8="},
      {"\xfb\xff", Base64::kRawUrl, "-_8"},
  };
  // Each case must encode to its text and decode back to its bytes, so the table checks both
  // directions.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.data), c.variant), c.text) << c.text;
    auto back = Base64Decode(c.text, c.variant);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(AsText(*back), c.data);
  }
}

TEST(Base64, DecodeIsStrict) {
  struct Bad {
    const char* text;
    Base64 variant;
    const char* error;
  };
  // Each failure names the zero-based offset that was rejected, e.g. the trailing newline of
  // "Zm9v\n" at byte 4.
  const Bad cases[] = {
      {"Zg", Base64::kStd, "illegal base64 data at input byte 0"},       // padding missing
      {"Zg==", Base64::kRawStd, "illegal base64 data at input byte 2"},  // padding not allowed
      {"Zh==", Base64::kStd, "illegal base64 data at input byte 1"},     // non-zero unused bits
      {"Zm9v\n", Base64::kStd, "illegal base64 data at input byte 4"},
      {"-_8=", Base64::kStd, "illegal base64 data at input byte 0"},  // wrong alphabet
      {"+/8=", Base64::kUrl, "illegal base64 data at input byte 0"},
      {"Z===", Base64::kStd, "illegal base64 data at input byte 1"},
      {"Zm9=v", Base64::kStd, "illegal base64 data at input byte 3"},
      {"Z", Base64::kRawStd, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, c.variant);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace qv
