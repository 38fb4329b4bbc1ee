/*
 * Tests which base64 texts ParseKey takes, the text forms and failed-unmarshal behavior, the
 * clamping of generated keys, public keys from known vectors, and bytewise ordering, equality and
 * hashing in std containers.
 */
#include "internal/types/key.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_map>

#include "internal/types/test_key.h"
#include "platform/base/encoding.h"

namespace qv::types {
namespace {

using testing::KeyFromHex;

TEST(ParseKey, AcceptsExactly32BytesOfPaddedStandardBase64) {
  // 43 characters and one pad make 44, the length of a 32-byte key's text.
  const std::string zero_text(43, 'A');
  auto zero = ParseKey(zero_text + "=");
  ASSERT_TRUE(zero.ok()) << zero.error().message();
  EXPECT_TRUE(zero->IsZero());
  EXPECT_EQ(zero->String(), zero_text + "=");

  // Without its padding the same text is a decoding error, wrapped.
  auto unpadded = ParseKey(zero_text);
  ASSERT_FALSE(unpadded.ok());
  EXPECT_EQ(unpadded.error().message().rfind("parse key: illegal base64 data at input byte ", 0),
            0u)
      << unpadded.error().message();

  // Each length encodes to valid padded base64, so only the size check can reject it.
  const struct { size_t length; } lengths[] = {{0}, {31}, {33}, {64}};
  for (const auto& c : lengths) {
    const std::string text = Base64Encode(Bytes(c.length, 0x5a), Base64::kStd);
    auto r = ParseKey(text);
    ASSERT_FALSE(r.ok()) << c.length;
    EXPECT_EQ(r.error().message(), "parse key: want 32 bytes") << c.length;
  }

  // URL-alphabet text is not the key form.
  EXPECT_FALSE(ParseKey("-_" + std::string(41, 'A') + "=").ok());
}

TEST(Key, TextFormsAndUnchangedOnFailedUnmarshal) {
  const Key k = KeyFromHex("fbff000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d");
  const std::string text = "+/8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0=";
  EXPECT_EQ(k.String(), text);
  EXPECT_EQ(k.MarshalText(), text);
  EXPECT_EQ(k.ShortString(), "+/8AAQID\xE2\x80\xA6");
  EXPECT_FALSE(k.IsZero());

  // Both failing calls must leave target equal to k, the first on a decoding error and the second
  // on the size check.
  Key target = k;
  EXPECT_EQ(target.UnmarshalText("not a key").message().rfind("parse key: ", 0), 0u);
  EXPECT_EQ(target, k);
  EXPECT_EQ(target.UnmarshalText(Base64Encode(Bytes(31, 1))).message(), "parse key: want 32 bytes");
  EXPECT_EQ(target, k);
  ASSERT_TRUE(target.UnmarshalText(std::string(43, 'A') + "=").ok());
  EXPECT_TRUE(target.IsZero());

  // A single set bit anywhere makes the key non-zero.
  for (size_t i = 0; i < Key::kSize; ++i) {
    Key one;
    one.mutable_bytes()[i] = 0x80;
    EXPECT_FALSE(one.IsZero()) << i;
  }
}

TEST(GenerateKey, ClampsEveryKeyForX25519) {
  std::set<Key> seen;
  // 200 keys are checked for the clamp bits and inserted into a set, which also exercises
  // operator<=>; a repeat would leave the count short.
  for (int i = 0; i < 200; ++i) {
    auto k = GenerateKey();
    ASSERT_TRUE(k.ok()) << k.error().message();
    const auto& b = k->array();
    EXPECT_EQ(b[0] & 7, 0);
    EXPECT_EQ(b[31] & 0x80, 0);
    EXPECT_EQ(b[31] & 0x40, 0x40);
    EXPECT_EQ(k->ShortString().size(), 8u + 3u);  // "…" is three bytes of UTF-8
    EXPECT_EQ(k->ShortString().substr(0, 8), k->String().substr(0, 8));
    seen.insert(*k);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Key, PublicIsX25519OfTheBasePoint) {
  // RFC 7748 section 6.1.
  const Key alice_priv =
      KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto alice_pub = alice_priv.Public();
  ASSERT_TRUE(alice_pub.ok()) << alice_pub.error().message();
  EXPECT_EQ(*alice_pub,
            KeyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  const Key bob_priv =
      KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto bob_pub = bob_priv.Public();
  ASSERT_TRUE(bob_pub.ok());
  EXPECT_EQ(*bob_pub,
            KeyFromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}

TEST(Key, OrdersBytewiseAndWorksAsMapKey) {
  Key low, high;
  low.mutable_bytes()[31] = 0xff;  // a later byte never outweighs an earlier one
  high.mutable_bytes()[0] = 0x01;
  EXPECT_LT(low, high);
  EXPECT_NE(low, high);

  // std::map orders by <=>, so low comes first.
  std::map<Key, int> ordered{{high, 2}, {low, 1}};
  EXPECT_EQ(ordered.begin()->second, 1);
  std::unordered_map<Key, int> hashed;
  for (int i = 0; i < 50; ++i) {
    auto k = GenerateKey();
    ASSERT_TRUE(k.ok());
    hashed[*k] = i;
  }
  EXPECT_EQ(hashed.size(), 50u);
  hashed[low] = -1;
  EXPECT_EQ(hashed.at(low), -1);
  // high was never inserted, so its count must be 0 even though it differs from low in only two
  // bytes.
  EXPECT_EQ(hashed.count(high), 0u);

  // Equality agrees with the order whichever byte, or bit of it, differs.
  for (size_t i = 0; i < Key::kSize; ++i) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      // Flipping bit 0 and bit 7 of each byte checks that the word-wise operator== and the
      // defaulted <=> see the same difference, and flipping back restores equality.
      Key a = high, b = high;
      b.mutable_bytes()[i] ^= bit;
      EXPECT_FALSE(a == b) << i;
      EXPECT_TRUE(a != b) << i;
      EXPECT_NE(a <=> b, std::strong_ordering::equal) << i;
      b.mutable_bytes()[i] ^= bit;
      EXPECT_TRUE(a == b) << i;
    }
  }
}

}  // namespace
}  // namespace qv::types
