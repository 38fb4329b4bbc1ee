/*
 * Checks HKDF against published vectors at the extract step, the expand step and through the
 * combined call. It then probes output lengths of zero, exactly the maximum and one past it.
 */
#include "platform/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex_for_test.h"

namespace qv::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// Both ends are included, so Range(0x00, 0x0c) is 13 bytes.
Bytes Range(int from, int to) {
  Bytes out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

// The expected PRK and output key material are hex; length is the output size in bytes.
struct HkdfCase {
  const char* name;
  Bytes ikm, salt, info;
  size_t length;
  const char* prk;
  const char* okm;
};

// Case 3 uses empty salt and empty info; its 42-byte output takes two blocks.
std::vector<HkdfCase> Rfc5869Cases() {
  return {
      {"1", Bytes(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3",
       Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
}

TEST(Hkdf, Rfc5869Vectors) {
  for (const auto& c : Rfc5869Cases()) {
    auto prk = HkdfExtract(c.salt, c.ikm);
    EXPECT_EQ(ToHex(prk), c.prk) << "case " << c.name;
    // Expand is fed the PRK computed above, so an extract fault already shows in the PRK check.
    auto okm = HkdfExpand(prk, c.info, c.length);
    ASSERT_TRUE(okm.ok()) << okm.error().message();
    EXPECT_EQ(ToHex(*okm), c.okm) << "case " << c.name;
    auto both = Hkdf(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(*both, *okm) << "case " << c.name;
  }
}

TEST(Hkdf, OutputLengthBounds) {
  // Empty salt and short ASCII inputs are enough here, since these checks concern only output
  // length.
  const auto prk = HkdfExtract({}, AsBytes("ikm"));
  auto max = HkdfExpand(prk, AsBytes("info"), kHkdfSha256MaxLength);
  ASSERT_TRUE(max.ok());
  ASSERT_EQ(max->size(), kHkdfSha256MaxLength);
  // Shorter outputs are prefixes of longer ones: each block depends only on the ones before.
  auto short_okm = HkdfExpand(prk, AsBytes("info"), 33);
  ASSERT_TRUE(short_okm.ok());
  EXPECT_TRUE(std::equal(short_okm->begin(), short_okm->end(), max->begin()));

  auto empty = HkdfExpand(prk, AsBytes("info"), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto too_long = HkdfExpand(prk, AsBytes("info"), kHkdfSha256MaxLength + 1);
  ASSERT_FALSE(too_long.ok());
  // 8161 is kHkdfSha256MaxLength + 1, that is 255 * 32 + 1.
  EXPECT_EQ(too_long.error().message(), "crypto: hkdf: output length 8161 exceeds 8160");
  EXPECT_FALSE(Hkdf({}, AsBytes("ikm"), {}, kHkdfSha256MaxLength + 1).ok());
}

}  // namespace
}  // namespace qv::crypto
