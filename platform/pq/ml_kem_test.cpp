/*
 * Exercises ML-KEM-768 through its public API only: a random round trip, implicit rejection of
 * bit-flipped ciphertexts checked against J(z || c) computed here with SHAKE256, and refusal of
 * wrong lengths and corrupt keys. Fixed seeds and the derandomised encapsulation make every
 * failure reproducible.
 */
#include "platform/pq/ml_kem.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/pq/sha3.h"

namespace qv::pq {
namespace {

// Byte i is fill + 7i mod 256, so fill 1 gives 1, 8, 15, and so on.
Bytes Seed(uint8_t fill, size_t n) {
  Bytes s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(fill + 7 * i);
  return s;
}

TEST(MlKem768Test, RandomKeysRoundTrip) {
  auto kp = MlKem768GenerateKeyPair();
  ASSERT_TRUE(kp.ok()) << kp.error().message();
  auto enc = MlKem768Encapsulate(kp->ek);
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  auto ss = MlKem768Decapsulate(kp->dk.view(), enc->ct);
  ASSERT_TRUE(ss.ok()) << ss.error().message();
  EXPECT_TRUE(std::equal(ss->view().begin(), ss->view().end(), enc->ss.view().begin()));
  // Two encapsulations to one key draw fresh randomness.
  auto enc2 = MlKem768Encapsulate(kp->ek);
  ASSERT_TRUE(enc2.ok());
  EXPECT_NE(enc->ct, enc2->ct);
}

// Every corrupted ciphertext of the right length decapsulates, to J(z || c) and not to K.
TEST(MlKem768Test, ImplicitRejectionGivesJOfZAndC) {
  Bytes seed = Seed(1, kMlKem768SeedSize);
  auto kp = MlKem768KeyPairFromSeed(seed);
  ASSERT_TRUE(kp.ok());
  auto enc = MlKem768EncapsulateDerand(kp->ek, Seed(9, 32));
  ASSERT_TRUE(enc.ok());
  struct Flip {
    size_t byte;
    int bit;
  };
  // The u part is bytes 0 to 959 and v is 960 to 1087, so these flips hit both ends of each part
  // and the middle of u.
  for (Flip f : {Flip{0, 0}, Flip{959, 7}, Flip{960, 0}, Flip{1087, 7}, Flip{500, 3}}) {
    MlKem768Ciphertext bad = enc->ct;
    bad[f.byte] ^= static_cast<uint8_t>(1 << f.bit);
    auto ss = MlKem768Decapsulate(kp->dk.view(), bad);
    ASSERT_TRUE(ss.ok()) << "byte " << f.byte;
    uint8_t want[32];
    Shake256 j;
    // z is the second half of the seed, which KeyPairFromSeed copies to the end of dk.
    j.Absorb(ByteView(seed).subspan(32));  // z
    j.Absorb(bad);
    j.Squeeze(want);
    EXPECT_TRUE(ConstantTimeEqual(ss->view(), want)) << "byte " << f.byte;
    EXPECT_FALSE(ConstantTimeEqual(ss->view(), enc->ss.view())) << "byte " << f.byte;
  }
}

TEST(MlKem768Test, RefusesWrongLengthsAndCorruptKeys) {
  auto kp = MlKem768KeyPairFromSeed(Seed(3, kMlKem768SeedSize));
  ASSERT_TRUE(kp.ok());
  auto enc = MlKem768EncapsulateDerand(kp->ek, Seed(4, 32));
  ASSERT_TRUE(enc.ok());
  Bytes ek(kp->ek.begin(), kp->ek.end());
  Bytes dk(kp->dk.view().begin(), kp->dk.view().end());
  Bytes ct(enc->ct.begin(), enc->ct.end());

  // Each length is tried one below, and where shown one above, the required size.
  EXPECT_FALSE(MlKem768KeyPairFromSeed(Seed(3, 63)).ok());
  EXPECT_FALSE(MlKem768KeyPairFromSeed(Seed(3, 65)).ok());
  EXPECT_FALSE(MlKem768EncapsulateDerand(ek, Seed(4, 31)).ok());
  EXPECT_FALSE(MlKem768EncapsulateDerand(ByteView(ek).first(1183), Seed(4, 32)).ok());
  EXPECT_FALSE(MlKem768Decapsulate(dk, ByteView(ct).first(1087)).ok());
  Bytes long_ct = ct;
  long_ct.push_back(0);
  EXPECT_FALSE(MlKem768Decapsulate(dk, long_ct).ok());
  EXPECT_FALSE(MlKem768Decapsulate(ByteView(dk).first(2399), ct).ok());

  // The last coefficient of t-hat set to 4095: not below q.
  Bytes bad_ek = ek;
  // Coefficient 767 is the odd one of the last pair: its low nibble is the high nibble of byte
  // 1150 and its high 8 bits are byte 1151, giving 0xfff.
  bad_ek[1151] = 0xff;
  bad_ek[1150] |= 0xf0;
  Error err = MlKem768CheckEncapsulationKey(bad_ek);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "mlkem768: encapsulation key coefficient 767 is 4095, not below q");
  EXPECT_FALSE(MlKem768Encapsulate(bad_ek).ok());

  // A changed byte in the ek copy inside dk breaks the H(ek) check.
  Bytes bad_dk = dk;
  // Offset 1152 is where the ek copy starts, so the stored H(ek) no longer matches and this is an
  // error, not implicit rejection.
  bad_dk[1152 + 10] ^= 1;
  EXPECT_FALSE(MlKem768Decapsulate(bad_dk, ct).ok());
}

}  // namespace
}  // namespace qv::pq
