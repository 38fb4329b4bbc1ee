/*
 * Builds test mesh nodes whose X25519 and post-quantum keys all follow from one integer seed, and
 * signed post-quantum sessions between them. MakeMeshNode derives ML-KEM and ML-DSA seeds from the
 * seed with distinct purpose bytes and hands the keys to MakeMeshNodeSharingPQ, which fills the
 * Node record. MakeSession encapsulates to the recipient's listed KEM key, signs the ciphertext
 * with the initiator's keys and derives the WireGuard PSK. Failures are reported through non-fatal
 * gtest expectations.
 */
#include "test/support/daemon_mesh.h"

#include <gtest/gtest.h>

#include <array>

#include "internal/pqcrypto/psk.h"
#include "internal/pqcrypto/session.h"

namespace qv::testsupport {
namespace {

// Bytes that follow from a seed and a purpose; the keys they make need not be secret.
template <size_t N>
std::array<uint8_t, N> seeded(uint32_t seed, uint8_t purpose) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    // Byte i mixes seed byte i % 4 (low byte first) with the index and the purpose, so i = 5 uses
    // bits 8..15 of seed, and different purposes give different arrays for one seed.
    out[i] = static_cast<uint8_t>((seed >> ((i % 4) * 8)) ^ (i * 131) ^ (purpose * 29));
  }
  return out;
}

types::Key seededKey(uint32_t seed) {
  auto b = seeded<types::Key::kSize>(seed, 1);
  // X25519 clamping, as GenerateKey does.
  b[0] &= 248;
  b[31] = (b[31] & 127) | 64;
  return types::Key(b);
}

}  // namespace

MeshNode MakeMeshNodeSharingPQ(std::string id, std::string name, uint32_t seed,
                               std::shared_ptr<const pqcrypto::DeviceKeys> pq) {
  MeshNode n;
  n.priv = seededKey(seed);
  n.pq = std::move(pq);
  auto pub = n.priv.Public();
  EXPECT_TRUE(pub.ok());
  n.node.ID = std::move(id);
  n.node.Name = std::move(name);
  n.node.User = "alice";
  // If Public failed, the expectation above has already marked the test failed and the node gets a
  // default Key.
  n.node.Key = pub.ok() ? *pub : types::Key();
  const auto kem = n.pq->KEMPublicKey();
  const auto dsa = n.pq->MLDSAPublicKey();
  n.node.PQKEMPublicKey.assign(kem.begin(), kem.end());
  n.node.PQSigningPublicKey.assign(dsa.begin(), dsa.end());
  n.node.MeshIPs = {"100.64." + std::to_string(seed / 250) + "." + std::to_string(seed % 250 + 1)};
  n.node.Role = std::string(types::kRolePlain);
  n.node.Online = true;
  return n;
}

MeshNode MakeMeshNode(std::string id, std::string name, uint32_t seed) {
  const auto kem_seed = seeded<pqcrypto::kMLKEMSeedSize>(seed, 2);
  const auto dsa_seed = seeded<pqcrypto::kMLDSASeedSize>(seed, 3);
  auto keys = pqcrypto::DeviceKeys::FromSeeds(kem_seed, dsa_seed);
  EXPECT_TRUE(keys.ok());
  return MakeMeshNodeSharingPQ(std::move(id), std::move(name), seed,
                               std::make_shared<const pqcrypto::DeviceKeys>(std::move(*keys)));
}

SignedSession MakeSession(const MeshNode& initiator, const types::Node& recipient) {
  SignedSession out;
  auto enc = pqcrypto::Encapsulate(recipient.PQKEMPublicKey);
  EXPECT_TRUE(enc.ok()) << (enc.ok() ? "" : enc.error().message());
  // On a failed primitive the returned SignedSession is left default, with the failure already
  // recorded.
  if (!enc.ok()) return out;
  auto sig = initiator.pq->SignSession(initiator.node.ID, recipient.ID, enc->ct);
  EXPECT_TRUE(sig.ok());
  if (!sig.ok()) return out;
  out.session.InitiatorID = initiator.node.ID;
  out.session.RecipientID = recipient.ID;
  out.session.Ciphertext.assign(enc->ct.begin(), enc->ct.end());
  out.session.Signature.assign(sig->begin(), sig->end());
  // Derived from the shared secret together with both IDs, both X25519 public keys and the
  // recipient's KEM key.
  out.psk =
      pqcrypto::DeriveWireGuardPSK(enc->ss.view(), initiator.node.ID, recipient.ID,
                                   initiator.node.Key, recipient.Key, recipient.PQKEMPublicKey);
  return out;
}

}  // namespace qv::testsupport
