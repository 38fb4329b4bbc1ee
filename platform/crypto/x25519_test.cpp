/*
 * Tests X25519 and X25519PublicFromPrivate with fixed vectors. It covers raw scalar
 * multiplications, a full key exchange in which both sides must reach the same secret, refusal of
 * low-order peer points, and rejection of wrong key lengths. Keys are built from hex with Hex, and
 * results are compared through ToHex.
 */
#include "platform/crypto/x25519.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex_for_test.h"

namespace qv::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// scalar, u and out are hex strings of 32 bytes each: the private key, the peer u-coordinate and
// the expected result.
struct ScalarMultCase {
  const char* scalar;
  const char* u;
  const char* out;
};

// RFC 7748 section 5.2. The second u-coordinate has its top bit set, which must be masked.
const ScalarMultCase kScalarMultCases[] = {
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

TEST(X25519, Rfc7748ScalarMultiplication) {
  for (const auto& c : kScalarMultCases) {
    auto out = X25519(Hex(c.scalar), Hex(c.u));
    // ASSERT stops the test before *out is read from a failed result, and the streamed message
    // shows why it failed.
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(ToHex(*out), c.out);
  }
}

TEST(X25519, Rfc7748AliceBob) {
  const Bytes alice_priv = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob_priv = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Each side's public key is derived and checked first, then used as the peer key for the other
  // side.
  auto alice_pub = X25519PublicFromPrivate(alice_priv);
  auto bob_pub = X25519PublicFromPrivate(bob_priv);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(ToHex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Alice combines her private key with Bob's public key and Bob does the reverse; both results
  // must equal kShared.
  auto a = X25519(alice_priv, *bob_pub);
  auto b = X25519(bob_priv, *alice_pub);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(ToHex(*a), kShared);
  EXPECT_EQ(ToHex(*b), kShared);
}

TEST(X25519, LowOrderPeerPointIsRefused) {
  const Bytes priv = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // u = 0, u = 1 and a point of order 8.
  const char* kLowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (const char* u : kLowOrder) {
    auto out = X25519(priv, Hex(u));
    // Each point must fail with exactly the low-order message, whether OpenSSL refused the derive
    // or returned zero.
    ASSERT_FALSE(out.ok()) << u;
    EXPECT_EQ(out.error().message(), "crypto: x25519: low-order point");
  }
}

TEST(X25519, WrongKeyLengthsAreErrors) {
  const Bytes k32(32, 9);
  const Bytes k31(31, 9);
  const Bytes k33(33, 9);
  // 31 and 33 bytes sit on either side of the only accepted length, for each argument.
  EXPECT_FALSE(X25519PublicFromPrivate(k31).ok());
  EXPECT_FALSE(X25519PublicFromPrivate(k33).ok());
  EXPECT_FALSE(X25519(k31, k32).ok());
  EXPECT_FALSE(X25519(k32, k33).ok());
  // The control case: 32-byte inputs with the same fill succeed, so the failures above come from
  // length alone.
  EXPECT_TRUE(X25519(k32, k32).ok());
}

}  // namespace
}  // namespace qv::crypto
