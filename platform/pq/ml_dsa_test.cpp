/*
 * Checks the ML-DSA-65 API and its arithmetic helpers. The first test runs Decompose and
 * Power2Round on every value in [0, q) and compares each result with a direct reading of the FIPS
 * 204 definitions. A fixture derives one key pair from a fixed patterned seed, so every test signs
 * with the same key. The remaining tests cover four things: deterministic signing and its match
 * with the external-μ form at zero rnd; detection of tampering; the 255-byte context limit; and
 * rejection of malformed seeds and private keys.
 */
#include "platform/pq/ml_dsa.h"

#include <gtest/gtest.h>

#include "platform/pq/ml_dsa_internal.h"

namespace qv::pq {
namespace {

using ml_dsa_internal::kD;
using ml_dsa_internal::kGamma2;
using ml_dsa_internal::kQ;

// r mod± alpha for even alpha: the representative in (-alpha/2, alpha/2].
int32_t ModPlusMinus(int32_t r, int32_t alpha) {
  // C++ % truncates toward zero, so a negative r gives a negative m; adding alpha moves it into
  // [0, alpha). For r = -3 and alpha = 8: m = -3, then 5, and 5 > 4 gives -3.
  int32_t m = r % alpha;
  if (m < 0) m += alpha;
  return m > alpha / 2 ? m - alpha : m;
}

// The division-free forms agree with the definitions of FIPS 204 on every value modulo q.
TEST(MlDsa65ArithmeticTest, DecomposeAndPower2RoundMatchDefinitions) {
  for (int32_t r = 0; r < kQ; ++r) {
    // Algorithm 36 as written.
    int32_t want_r0 = ModPlusMinus(r, 2 * kGamma2), want_r1;
    // 2·γ2 = 523776 divides q - 1 exactly 16 times. So when r - r0 reaches q - 1, r1 would be 16;
    // the definition wraps it to 0 and lowers r0 by one instead.
    if (r - want_r0 == kQ - 1) {
      want_r1 = 0;
      want_r0 -= 1;
    } else {
      want_r1 = (r - want_r0) / (2 * kGamma2);
    }
    int32_t r1, r0;
    ml_dsa_internal::Decompose(r, &r1, &r0);
    ASSERT_EQ(r1, want_r1) << "Decompose r1 of " << r;
    ASSERT_EQ(r0, want_r0) << "Decompose r0 of " << r;

    // Algorithm 35 as written.
    int32_t p0 = ModPlusMinus(r, 1 << kD);
    ml_dsa_internal::Power2Round(r, &r1, &r0);
    ASSERT_EQ(r0, p0) << "Power2Round r0 of " << r;
    // r - p0 is a multiple of 2^13 and is never negative here, so the shift equals exact division.
    ASSERT_EQ(r1, (r - p0) >> kD) << "Power2Round r1 of " << r;
  }
}

Bytes Pattern(uint8_t start, size_t n) {
  Bytes b(n);
  // The byte values wrap modulo 256, giving repeatable data of any length.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + 13 * i);
  return b;
}

class MlDsa65Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = MlDsa65KeyPairFromSeed(Pattern(5, kMlDsa65SeedSize));
    ASSERT_TRUE(kp.ok()) << kp.error().message();
    pk_ = Bytes(kp->pk.begin(), kp->pk.end());
    sk_ = Bytes(kp->sk.view().begin(), kp->sk.view().end());
  }
  Bytes pk_, sk_;
  const Bytes msg_ = ToBytes("session transcript");
  const Bytes ctx_ = ToBytes("quorvalen test");
};

TEST_F(MlDsa65Test, SignsDeterministicallyAndVerifies) {
  auto sig = MlDsa65Sign(sk_, msg_, ctx_);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  auto again = MlDsa65Sign(sk_, msg_, ctx_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*sig, *again);
  EXPECT_TRUE(MlDsa65Verify(pk_, msg_, *sig, ctx_));

  // The hedged form with other randomness gives another signature that also verifies.
  auto mu = MlDsa65ComputeMu(pk_, msg_, ctx_);
  ASSERT_TRUE(mu.ok());
  auto hedged = MlDsa65SignMu(sk_, *mu, Pattern(1, kMlDsa65RandomSize));
  ASSERT_TRUE(hedged.ok());
  // Nonzero rnd must change the signature, which shows the hedged path really uses rnd.
  EXPECT_NE(*hedged, *sig);
  EXPECT_TRUE(MlDsa65Verify(pk_, msg_, *hedged, ctx_));
  // With rnd = 0 the external-mu form is the deterministic signature.
  auto zero_rnd = MlDsa65SignMu(sk_, *mu, Bytes(kMlDsa65RandomSize, 0));
  ASSERT_TRUE(zero_rnd.ok());
  EXPECT_EQ(*zero_rnd, *sig);
}

TEST_F(MlDsa65Test, RejectsTampering) {
  auto sig = MlDsa65Sign(sk_, msg_, ctx_);
  ASSERT_TRUE(sig.ok());
  Bytes good(sig->begin(), sig->end());
  // c~ (0..47), z (48..3247), hint indices (3248..3302), hint counts (3303..3308).
  for (size_t byte : {0, 47, 48, 1000, 3247, 3250, 3302, 3303, 3308}) {
    for (int bit : {0, 7}) {
      Bytes bad = good;
      // Bits 0 and 7 flip the lowest and highest bit of each chosen byte.
      bad[byte] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(MlDsa65Verify(pk_, msg_, bad, ctx_)) << "byte " << byte << " bit " << bit;
    }
  }
  Bytes other_msg = msg_;
  other_msg.back() ^= 1;
  EXPECT_FALSE(MlDsa65Verify(pk_, other_msg, good, ctx_));
  // An empty context changes M' and therefore μ, so the signature no longer matches.
  EXPECT_FALSE(MlDsa65Verify(pk_, msg_, good, {}));
  Bytes other_pk = pk_;
  other_pk[100] ^= 1;
  EXPECT_FALSE(MlDsa65Verify(other_pk, msg_, good, ctx_));
  // The key is one byte under 1952; the next checks use a signature one byte short of 3309 and one
  // byte over it.
  EXPECT_FALSE(MlDsa65Verify(ByteView(pk_).first(1951), msg_, good, ctx_));
  EXPECT_FALSE(MlDsa65Verify(pk_, msg_, ByteView(good).first(3308), ctx_));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(MlDsa65Verify(pk_, msg_, longer, ctx_));
}

TEST_F(MlDsa65Test, ContextLengthLimit) {
  Bytes ctx255(255, 0x41), ctx256(256, 0x41);
  auto sig = MlDsa65Sign(sk_, msg_, ctx255);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_TRUE(MlDsa65Verify(pk_, msg_, *sig, ctx255));
  auto refused = MlDsa65Sign(sk_, msg_, ctx256);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "mldsa65: context must be at most 255 bytes, got 256");
  // Verification reports the oversized context only as false, with no error text.
  EXPECT_FALSE(MlDsa65Verify(pk_, msg_, *sig, ctx256));
  EXPECT_FALSE(MlDsa65ComputeMu(pk_, msg_, ctx256).ok());
}

TEST_F(MlDsa65Test, RefusesMalformedPrivateKeys) {
  EXPECT_FALSE(MlDsa65Sign(ByteView(sk_).first(4031), msg_).ok());
  // Only a seed of exactly 32 bytes is accepted; 31 and 33 both fail.
  EXPECT_FALSE(MlDsa65KeyPairFromSeed(Pattern(0, 31)).ok());
  EXPECT_FALSE(MlDsa65KeyPairFromSeed(Pattern(0, 33)).ok());
  // A 4-bit value of 15 in s1 (offset 128) or s2 (offset 768): coefficient η - 15 = -11.
  for (size_t offset : {128, 128 + 640 + 5}) {
    Bytes bad = sk_;
    // The OR forces the low nibble to 15 whatever it held before, so the coefficient is out of
    // range in both cases.
    bad[offset] |= 0x0f;
    auto sig = MlDsa65Sign(bad, msg_);
    ASSERT_FALSE(sig.ok()) << offset;
    EXPECT_EQ(sig.error().message(), "mldsa65: private key has s1 or s2 coefficients out of range");
  }
}

}  // namespace
}  // namespace qv::pq
