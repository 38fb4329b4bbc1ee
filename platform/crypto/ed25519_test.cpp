/*
 * Tests Ed25519 key derivation, signing and verification against published vectors, then checks
 * that verification rejects tampered, malleated, truncated and over-long inputs. Signing is
 * deterministic, so exact signatures can be compared. Every rejection case starts from a vector
 * that verifies in the first test.
 */
#include "platform/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex_for_test.h"

namespace qv::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// All fields are hex strings; the empty message string decodes to an empty message.
struct SignCase {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const SignCase kCases[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

// first<32> requires at least 32 bytes; every seed here is exactly 32.
Ed25519Seed SeedOf(const Bytes& b) { return ByteView(b).first<32>(); }

// Each case checks the derived public key, the exact signature, and that the published signature
// verifies.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kCases) {
    const Bytes seed = Hex(c.seed);
    const Bytes msg = Hex(c.message);
    EXPECT_EQ(ToHex(Ed25519PublicFromSeed(SeedOf(seed))), c.public_key) << c.name;
    EXPECT_EQ(ToHex(Ed25519Sign(SeedOf(seed), msg)), c.signature) << c.name;
    EXPECT_TRUE(Ed25519Verify(Hex(c.public_key), msg, Hex(c.signature))) << c.name;
  }
}

TEST(Ed25519, TamperedInputsDoNotVerify) {
  const auto& c = kCases[2];
  const Bytes pub = Hex(c.public_key);
  const Bytes msg = Hex(c.message);
  const Bytes sig = Hex(c.signature);
  // Flips one bit in each of the 64 signature bytes in turn; each single-bit change must be
  // rejected.
  for (size_t i = 0; i < sig.size(); ++i) {
    Bytes bad = sig;
    bad[i] ^= 0x04;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad)) << "signature byte " << i;
  }
  Bytes bad_msg = msg;
  bad_msg[0] ^= 0x01;
  EXPECT_FALSE(Ed25519Verify(pub, bad_msg, sig));
  // An empty message differs from the signed one, so the same signature must fail.
  EXPECT_FALSE(Ed25519Verify(pub, Bytes(), sig));
  // A well-formed key belonging to test 1 cannot verify test 3's signature.
  EXPECT_FALSE(Ed25519Verify(Hex(kCases[0].public_key), msg, sig)) << "another signer's key";
}

TEST(Ed25519, MalleatedAndMalformedSignaturesDoNotVerify) {
  const auto& c = kCases[0];
  const Bytes pub = Hex(c.public_key);
  const Bytes sig = Hex(c.signature);
  // Test 1's signature with S replaced by S + L: the same point equation holds, but S is not
  // reduced, and accepting it would let anyone mint a second valid signature.
  const Bytes malleated = Hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf2"
      "9380d25bf5f0595bbe24655141438e7a101b");
  // The message is empty because test 1 signs the empty message.
  EXPECT_FALSE(Ed25519Verify(pub, {}, malleated));

  // One byte short or one byte long fails the length check before any key is parsed.
  EXPECT_FALSE(Ed25519Verify(ByteView(pub).first(31), {}, sig));
  EXPECT_FALSE(Ed25519Verify(pub, {}, ByteView(sig).first(63)));
  Bytes long_sig = sig;
  long_sig.push_back(0);
  EXPECT_FALSE(Ed25519Verify(pub, {}, long_sig));
  // Empty key and signature fail the length check too.
  EXPECT_FALSE(Ed25519Verify({}, {}, {}));
}

// A 64 KiB message; flipping its last bit must break verification, so the signature covers every
// byte up to the end.
TEST(Ed25519, SignsLongMessages) {
  Bytes seed(32, 0x42);
  Bytes msg(1024 * 64);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13);
  auto sig = Ed25519Sign(SeedOf(seed), msg);
  auto pub = Ed25519PublicFromSeed(SeedOf(seed));
  EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
  msg.back() ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig));
}

}  // namespace
}  // namespace qv::crypto
