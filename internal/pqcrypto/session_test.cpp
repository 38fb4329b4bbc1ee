/*
 * Tests the post-quantum session exchange between two devices. The initiator encapsulates to the
 * recipient's ML-KEM key and signs the ciphertext with ML-DSA. The recipient verifies that
 * signature and decapsulates, and both sides derive the same WireGuard preshared key. Further
 * cases change one transcript input, signature field, key length or ciphertext length at a time
 * and expect a different key or a refusal. Fixed-seed cases pin the message layout, the signature
 * bytes and the HKDF derivation byte for byte.
 */
#include "internal/pqcrypto/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "internal/pqcrypto/device_keys.h"
#include "internal/pqcrypto/labels.h"
#include "internal/pqcrypto/psk.h"
#include "platform/base/encoding.h"
#include "platform/crypto/hex_for_test.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/sha256.h"
#include "platform/pq/ml_dsa.h"
#include "test/support/seq.h"
#include "test/support/temp_dir.h"

namespace qv::pqcrypto {
namespace {

using crypto::testing::Hex;
using crypto::testing::ToHex;
using testsupport::TempDir;

using testsupport::Seq;

types::Key KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> a;
  a.fill(fill);
  return types::Key(a);
}

// Concatenates the views in order into one new buffer; an empty list gives an empty buffer.
Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two devices with keys in their own state directories, as two daemons would have them.
class TwoDevices : public ::testing::Test {
 protected:
  // Each device loads or creates its keys in its own temporary directory, so the two never share
  // key material.
  void SetUp() override {
    ASSERT_TRUE(dir_a_.ok() && dir_b_.ok());
    auto a = LoadOrCreateDeviceKeys(dir_a_.path());
    auto b = LoadOrCreateDeviceKeys(dir_b_.path());
    ASSERT_TRUE(a.ok() && b.ok());
    a_.emplace(std::move(a).value());
    b_.emplace(std::move(b).value());
  }

  // The directories must outlive the keys loaded from them, and members are destroyed in reverse
  // order, so they are declared first.
  TempDir dir_a_, dir_b_;
  std::optional<DeviceKeys> a_, b_;
  const std::string id_a_ = "n1a2b3";  // sorts first: the initiator
  const std::string id_b_ = "n9x8y7";
  const types::Key wg_a_ = KeyOf(0x11);
  const types::Key wg_b_ = KeyOf(0x22);
};

// Full round trip: the initiator signs and derives from its own secret, and the recipient derives
// from the decapsulated one.
TEST_F(TwoDevices, BothSidesDeriveTheSamePresharedKeyFromOneSession) {
  // Initiator: encapsulate to the recipient, sign, publish ciphertext and signature.
  auto enc = Encapsulate(b_->KEMPublicKey());
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  auto sig = a_->SignSession(id_a_, id_b_, enc->ct);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  const types::Key psk_a =
      DeriveWireGuardPSK(enc->ss.view(), id_a_, id_b_, wg_a_, wg_b_, b_->KEMPublicKey());

  // Recipient: check the initiator's signature, decapsulate, derive.
  ASSERT_TRUE(VerifySession(a_->MLDSAPublicKey(), id_a_, id_b_, enc->ct, *sig));
  auto ss = b_->Decapsulate(enc->ct);
  ASSERT_TRUE(ss.ok()) << ss.error().message();
  // The initiator and the recipient must hold the same 32 secret bytes before either derives a
  // key.
  EXPECT_EQ(ss->array(), enc->ss.array());
  const types::Key psk_b =
      DeriveWireGuardPSK(ss->view(), id_a_, id_b_, wg_a_, wg_b_, b_->KEMPublicKey());

  EXPECT_EQ(psk_a, psk_b);
  EXPECT_FALSE(psk_a.IsZero());

  // The initiator's own key cannot open a session sent to the recipient.
  auto wrong = a_->Decapsulate(enc->ct);
  // Decapsulating with the wrong private key still reports success and only yields another secret,
  // so a misdirected session shows up as a key mismatch, not an error.
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(wrong->array(), enc->ss.array());
}

TEST_F(TwoDevices, EveryTranscriptInputChangesTheKeyOrFailsVerification) {
  auto enc = Encapsulate(b_->KEMPublicKey());
  ASSERT_TRUE(enc.ok());
  auto sig = a_->SignSession(id_a_, id_b_, enc->ct);
  ASSERT_TRUE(sig.ok());
  // The shared secret and recipient key are copied into owned buffers so each case below can
  // mutate its own copy of orig.
  const Bytes ss(enc->ss.view().begin(), enc->ss.view().end());
  const auto ek_b_array = b_->KEMPublicKey();
  const Bytes ek_b(ek_b_array.begin(), ek_b_array.end());
  const types::Key base = DeriveWireGuardPSK(ss, id_a_, id_b_, wg_a_, wg_b_, ek_b);

  struct Inputs {
    Bytes ss;
    std::string initiator, recipient;
    types::Key wg_i, wg_r;
    Bytes ek;
  };
  const Inputs orig{ss, id_a_, id_b_, wg_a_, wg_b_, ek_b};
  const auto ek_a_array = a_->KEMPublicKey();
  const Bytes ek_a(ek_a_array.begin(), ek_a_array.end());
  Bytes ss_flipped = ss;
  // Flips the top bit of the last byte of the 32-byte secret.
  ss_flipped[31] ^= 0x80;
  const struct {
    const char* name;
    std::function<void(Inputs&)> change;
  } cases[] = {
      {"initiator ID", [](Inputs& in) { in.initiator = "n1a2b4"; }},
      {"recipient ID", [](Inputs& in) { in.recipient += "0"; }},
      {"IDs swapped", [](Inputs& in) { std::swap(in.initiator, in.recipient); }},
      {"ID bytes moved between IDs",
       [](Inputs& in) {
         // With "n1a2b3" and "n9x8y7" this gives "n1a2b3n" and "9x8y7". The concatenated bytes are
         // unchanged, so only the length prefixes in the transcript tell the two inputs apart.
         in.initiator += in.recipient.substr(0, 1);
         in.recipient.erase(0, 1);
       }},
      {"initiator WireGuard key", [](Inputs& in) { in.wg_i = KeyOf(0x12); }},
      {"recipient WireGuard key", [](Inputs& in) { in.wg_r = KeyOf(0x23); }},
      {"WireGuard keys swapped", [](Inputs& in) { std::swap(in.wg_i, in.wg_r); }},
      {"recipient ML-KEM key", [&](Inputs& in) { in.ek = ek_a; }},
      {"recipient ML-KEM key, last byte", [](Inputs& in) { in.ek.back() ^= 1; }},
      {"shared secret", [&](Inputs& in) { in.ss = ss_flipped; }},
  };
  for (const auto& c : cases) {
    Inputs in = orig;
    c.change(in);
    EXPECT_NE(DeriveWireGuardPSK(in.ss, in.initiator, in.recipient, in.wg_i, in.wg_r, in.ek), base)
        << c.name;
  }

  // A changed ciphertext fails the signature, and would also open to another secret.
  Bytes ct(enc->ct.begin(), enc->ct.end());
  // Flips one bit inside the 1088-byte ciphertext, which the signature covers.
  ct[500] ^= 0x01;
  EXPECT_FALSE(VerifySession(a_->MLDSAPublicKey(), id_a_, id_b_, ct, *sig));
  auto other = b_->Decapsulate(ct);
  ASSERT_TRUE(other.ok());
  // The tampered ciphertext still decapsulates, but to another secret, so the derived key differs
  // as well.
  EXPECT_NE(DeriveWireGuardPSK(other->view(), id_a_, id_b_, wg_a_, wg_b_, ek_b), base);
}

TEST_F(TwoDevices, SessionSignatureFailsForAnyChange) {
  auto enc = Encapsulate(b_->KEMPublicKey());
  ASSERT_TRUE(enc.ok());
  auto signed_ = a_->SignSession(id_a_, id_b_, enc->ct);
  ASSERT_TRUE(signed_.ok());
  const Bytes sig(signed_->begin(), signed_->end());
  const Bytes ct(enc->ct.begin(), enc->ct.end());
  const auto pk_a = a_->MLDSAPublicKey();
  const Bytes pk(pk_a.begin(), pk_a.end());
  ASSERT_TRUE(VerifySession(pk, id_a_, id_b_, ct, sig));

  Bytes flipped_sig = sig;
  flipped_sig[10] ^= 0x40;
  Bytes flipped_pk = pk;
  flipped_pk[100] ^= 0x01;
  const auto pk_b = b_->MLDSAPublicKey();
  const struct {
    const char* name;
    Bytes pk, ct, sig;
    std::string initiator, recipient;
  } cases[] = {
      {"other signer's key", Bytes(pk_b.begin(), pk_b.end()), ct, sig, id_a_, id_b_},
      {"key changed", flipped_pk, ct, sig, id_a_, id_b_},
      {"key of 1951 bytes", Bytes(pk.begin(), pk.end() - 1), ct, sig, id_a_, id_b_},
      {"key of 1953 bytes", Cat({pk, Bytes{0}}), ct, sig, id_a_, id_b_},
      {"no key", Bytes(), ct, sig, id_a_, id_b_},
      {"signature changed", pk, ct, flipped_sig, id_a_, id_b_},
      {"signature of 3308 bytes", pk, ct, Bytes(sig.begin(), sig.end() - 1), id_a_, id_b_},
      {"signature of 3310 bytes", pk, ct, Cat({sig, Bytes{0}}), id_a_, id_b_},
      {"empty signature", pk, ct, Bytes(), id_a_, id_b_},
      {"initiator ID", pk, ct, sig, id_a_ + "x", id_b_},
      {"recipient ID", pk, ct, sig, id_a_, "n9x8y6"},
      {"IDs swapped", pk, ct, sig, id_b_, id_a_},
      {"ciphertext truncated", pk, Bytes(ct.begin(), ct.end() - 1), sig, id_a_, id_b_},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(VerifySession(c.pk, c.initiator, c.recipient, c.ct, c.sig)) << c.name;
  }
}

// A valid ML-DSA signature over the right message is still refused when it was made under an empty
// or a different context string; only kSessionSignatureContext verifies.
TEST(Session, SignatureUnderAnotherContextDoesNotVerify) {
  auto dsa = pq::MlDsa65KeyPairFromSeed(Seq(32, 7));
  ASSERT_TRUE(dsa.ok());
  const Bytes ct = Seq(1088, 3);
  const Bytes msg = sessionMessage("a", "b", ct);
  for (std::string_view ctx : {std::string_view(), std::string_view("quorvalen-pqsession-v2")}) {
    auto sig = pq::MlDsa65Sign(dsa->sk.view(), msg, AsBytes(ctx));
    ASSERT_TRUE(sig.ok());
    EXPECT_FALSE(VerifySession(dsa->pk, "a", "b", ct, *sig)) << "context '" << ctx << "'";
  }
  auto good = pq::MlDsa65Sign(dsa->sk.view(), msg, AsBytes(kSessionSignatureContext));
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(VerifySession(dsa->pk, "a", "b", ct, *good));
}

TEST(Session, EncapsulateChecksThePeerKey) {
  auto dev = DeviceKeys::FromSeeds(Seq(64, 0), Seq(32, 0));
  ASSERT_TRUE(dev.ok());
  const auto ek = dev->KEMPublicKey();
  Bytes out_of_range(ek.begin(), ek.end());
  // The first 12-bit coefficient becomes 0xfff, which is not below q = 3329.
  out_of_range[0] = 0xff;
  // The first 12-bit coefficient is packed from byte 0 and the low four bits of byte 1, so setting
  // both to ones makes it 4095.
  out_of_range[1] |= 0x0f;
  const struct {
    const char* name;
    Bytes key;
  } cases[] = {
      {"empty", Bytes()},
      {"1183 bytes", Bytes(ek.begin(), ek.end() - 1)},
      {"1185 bytes", Cat({ek, Bytes{0}})},
      {"coefficient out of range", out_of_range},
  };
  for (const auto& c : cases) {
    auto enc = Encapsulate(c.key);
    ASSERT_FALSE(enc.ok()) << c.name;
    // Every bad key must fail during parsing, before any encapsulation, which the message prefix
    // shows.
    EXPECT_EQ(enc.error().message().rfind("parse ML-KEM public key: ", 0), 0u)
        << c.name << ": " << enc.error().message();
  }
  auto enc = Encapsulate(ek);
  ASSERT_TRUE(enc.ok());
  auto again = Encapsulate(ek);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(enc->ct, again->ct) << "encapsulation must draw fresh randomness";
}

TEST(Session, DecapsulateRefusesCiphertextsOfOtherLengths) {
  auto dev = DeviceKeys::FromSeeds(Seq(64, 0), Seq(32, 0));
  ASSERT_TRUE(dev.ok());
  // Lengths one either side of 1088, and zero, are refused with the exact length in the message.
  for (size_t n : {size_t{0}, size_t{1087}, size_t{1089}}) {
    auto ss = dev->Decapsulate(Bytes(n, 0x5a));
    ASSERT_FALSE(ss.ok()) << n;
    EXPECT_EQ(ss.error().message(),
              "pqcrypto: ML-KEM ciphertext is " + std::to_string(n) + " bytes, want 1088");
  }
  // Any 1088-byte ciphertext is accepted, even filler bytes, because decapsulation reports no
  // integrity failure.
  EXPECT_TRUE(dev->Decapsulate(Bytes(1088, 0x5a)).ok());
}

// Fixed seeds and fixed encapsulation randomness give fixed bytes. These values were computed
// once; a change means the wire or derivation format changed and peers would stop agreeing.
struct Golden {
  DeviceKeys initiator;
  DeviceKeys recipient;
  pq::MlKem768Encapsulation enc;
};

// Fixed seeds and derandomised encapsulation make the ciphertext and shared secret the same on
// every run. Failures are only EXPECTed here because the helper returns a value.
Golden MakeGolden() {
  auto initiator = DeviceKeys::FromSeeds(Seq(64, 0x00), Seq(32, 0x40));
  auto recipient = DeviceKeys::FromSeeds(Seq(64, 0x80), Seq(32, 0xc0));
  EXPECT_TRUE(initiator.ok() && recipient.ok());
  auto enc = pq::MlKem768EncapsulateDerand(recipient->KEMPublicKey(), Seq(32, 0x20));
  EXPECT_TRUE(enc.ok());
  return Golden{std::move(initiator).value(), std::move(recipient).value(), std::move(enc).value()};
}

TEST(SessionGolden, SessionMessageLayout) {
  const Golden g = MakeGolden();
  const Bytes msg = sessionMessage("node-a", "peer-b7", g.enc.ct);
  // Each field is preceded by a 4-byte big-endian length: 6 for "node-a", 7 for "peer-b7", and
  // 0x440 = 1088 for the ciphertext.
  const Bytes want = Cat({Hex("00000006"), AsBytes("node-a"), Hex("00000007"), AsBytes("peer-b7"),
                          Hex("00000440"), g.enc.ct});
  EXPECT_EQ(msg, want);
  // With all fields empty, only three zero length prefixes remain: 12 zero bytes.
  EXPECT_EQ(sessionMessage("", "", Bytes()), Hex("000000000000000000000000"));
  EXPECT_EQ(ToHex(crypto::Sha256(g.enc.ct)),
            "e088a556d2c936cd5199737101fd13256be0b10e94ff3e7b670a1e99b490e5df");
}

TEST(SessionGolden, SignatureIsDeterministicAndFixed) {
  const Golden g = MakeGolden();
  auto sig = g.initiator.SignSession("node-a", "peer-b7", g.enc.ct);
  ASSERT_TRUE(sig.ok());
  auto again = g.initiator.SignSession("node-a", "peer-b7", g.enc.ct);
  ASSERT_TRUE(again.ok());
  // Signing the same message twice must give identical bytes, so the fixed hash below is
  // reproducible.
  EXPECT_EQ(*sig, *again);
  EXPECT_EQ(ToHex(crypto::Sha256(*sig)),
            "faf8bcb16b03eee92d4402d541c504295112bae96617974f0c6844451f65ff94");
  EXPECT_TRUE(VerifySession(g.initiator.MLDSAPublicKey(), "node-a", "peer-b7", g.enc.ct, *sig));
}

TEST(SessionGolden, PresharedKeyFollowsTheTranscriptAndHkdf) {
  const Golden g = MakeGolden();
  const auto ek = g.recipient.KEMPublicKey();
  const types::Key wg_i = KeyOf(0x01), wg_r = KeyOf(0x02);
  const types::Key psk = DeriveWireGuardPSK(g.enc.ss.view(), "node-a", "peer-b7", wg_i, wg_r, ek);

  // Reference: the transcript spelled out field by field, then RFC 5869 HKDF.
  const Bytes transcript =
      Cat({AsBytes(std::string_view("quorvalen-wireguard-psk-salt-v1\0", 32)), Hex("00000006"),
           AsBytes("node-a"), Hex("00000007"), AsBytes("peer-b7"), Hex("00000020"), wg_i.bytes(),
           Hex("00000020"), wg_r.bytes(), Hex("000004a0"), ek});
  // The sizes add up as follows: 32 label bytes, 4+6, 4+7, 4+32, 4+32 and 4+1184.
  ASSERT_EQ(transcript.size(), 32u + 10 + 11 + 36 + 36 + 1188);
  const auto salt = crypto::Sha256(transcript);
  // The HKDF salt is the SHA-256 of the transcript, the input keying material is the shared
  // secret, the info is the tunnel label, and 32 bytes are derived.
  auto ref = crypto::Hkdf(salt, g.enc.ss.view(), AsBytes("quorvalen-tunnel-psk-v1"), 32);
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ToHex(psk.bytes()), ToHex(*ref));
  EXPECT_EQ(ToHex(psk.bytes()), "81a8d5138c9ea67e368ddcb70eaf439a0813160475305e5227a305bf2dc71a24");

  // Recipient side, from decapsulation, gets the same.
  auto ss = g.recipient.Decapsulate(g.enc.ct);
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(DeriveWireGuardPSK(ss->view(), "node-a", "peer-b7", wg_i, wg_r, ek), psk);
}

}  // namespace
}  // namespace qv::pqcrypto
