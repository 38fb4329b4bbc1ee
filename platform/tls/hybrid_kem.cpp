/*
 * Runs the X25519MLKEM768 exchange. The client key's share is the ML-KEM-768 encapsulation key
 * followed by the X25519 public key. The server checks that share, runs X25519 and then ML-KEM
 * encapsulation, and answers with the ciphertext followed by its own X25519 public key. Both ends
 * join the ML-KEM secret and the X25519 secret in that order. The randomised entry points draw
 * bytes through Random, which a mutex-guarded test hook can replace, and then call the seed-based
 * functions.
 */
#include "platform/tls/hybrid_kem.h"

#include <algorithm>

#include "platform/base/mutex.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"

namespace qv::tls {
namespace {

Error KemError(std::string_view what) { return Error::New(StrCat("tls: X25519MLKEM768: ", what)); }

qv::Mutex g_random_mu;
HybridRandomSource g_random_for_testing QV_GUARDED_BY(g_random_mu);  // empty: the system's

Error Random(MutableByteView out) {
  {
    // The lock covers only the check and the call to the hook; the system source is read after the
    // lock is released.
    qv::MutexLock lock(g_random_mu);
    if (g_random_for_testing) {
      return Wrap(g_random_for_testing(out), "tls: X25519MLKEM768");
    }
  }
  return Wrap(crypto::RandomBytes(out), "tls: X25519MLKEM768");
}

}  // namespace

Result<HybridClientKey> HybridClientKeyFromSeeds(ByteView mlkem_seed, ByteView x25519_private) {
  // Only the X25519 length is checked here; the seed length is left to MlKem768KeyPairFromSeed.
  if (x25519_private.size() != kX25519KeySize) return KemError("X25519 key must be 32 bytes");
  HybridClientKey key;
  auto kp = pq::MlKem768KeyPairFromSeed(mlkem_seed);
  if (!kp.ok()) return Wrap(kp.error(), "tls: X25519MLKEM768");
  key.mlkem = std::move(*kp);
  std::copy(x25519_private.begin(), x25519_private.end(), key.x25519_private.data());
  auto pub = crypto::X25519PublicFromPrivate(x25519_private);
  if (!pub.ok()) return Wrap(pub.error(), "tls: X25519MLKEM768");
  // The share is 1184 bytes of ek followed by 32 bytes of public key; out points just past ek.
  auto out = std::copy(key.mlkem.ek.begin(), key.mlkem.ek.end(), key.share.begin());
  std::copy(pub->begin(), pub->end(), out);
  return key;
}

Result<HybridClientKey> HybridGenerateClientKey() {
  crypto::SecretArray<pq::kMlKem768SeedSize> seed;
  crypto::SecretArray<kX25519KeySize> x;
  // The seed is drawn before the X25519 key, the order a scripted test source must follow.
  QV_RETURN_IF_ERROR(Random(seed.mutable_view()));
  QV_RETURN_IF_ERROR(Random(x.mutable_view()));
  return HybridClientKeyFromSeeds(seed.view(), x.view());
}

Error HybridCheckClientShare(ByteView client_share) {
  if (client_share.size() != kHybridClientShareSize) {
    return KemError(
        StrCat("client share is ", client_share.size(), " bytes, want ", kHybridClientShareSize));
  }
  // Only the first 1184 bytes, the encapsulation key, get the FIPS 203 check.
  return Wrap(
      pq::MlKem768CheckEncapsulationKey(client_share.first(pq::kMlKem768EncapsulationKeySize)),
      "tls: X25519MLKEM768: client share");
}

Result<HybridEncapsulation> HybridEncapsulateDerand(ByteView client_share, ByteView mlkem_m,
                                                    ByteView x25519_private) {
  QV_RETURN_IF_ERROR(HybridCheckClientShare(client_share));
  ByteView ek = client_share.first(pq::kMlKem768EncapsulationKeySize);
  ByteView peer_x = client_share.subspan(pq::kMlKem768EncapsulationKeySize);

  // X25519 first: a low-order client point aborts before any ML-KEM work.
  auto x_ss = crypto::X25519(x25519_private, peer_x);
  if (!x_ss.ok()) return Wrap(x_ss.error(), "tls: X25519MLKEM768");
  auto x_pub = crypto::X25519PublicFromPrivate(x25519_private);
  if (!x_pub.ok()) return Wrap(x_pub.error(), "tls: X25519MLKEM768");
  auto enc = pq::MlKem768EncapsulateDerand(ek, mlkem_m);
  if (!enc.ok()) return Wrap(enc.error(), "tls: X25519MLKEM768");

  HybridEncapsulation out;
  // The share is the ciphertext followed by the server's X25519 public key. The secret is 32 bytes
  // of ML-KEM secret followed by 32 bytes of X25519 secret, 64 in all.
  auto it = std::copy(enc->ct.begin(), enc->ct.end(), out.share.begin());
  std::copy(x_pub->begin(), x_pub->end(), it);
  auto s = std::copy(enc->ss.view().begin(), enc->ss.view().end(), out.secret.data());
  std::copy(x_ss->begin(), x_ss->end(), s);
  // The temporary X25519 secret is wiped once out holds its copy.
  crypto::SecureZero(*x_ss);
  return out;
}

Result<HybridEncapsulation> HybridEncapsulate(ByteView client_share) {
  crypto::SecretArray<pq::kMlKem768EncapsulationRandomSize> m;
  crypto::SecretArray<kX25519KeySize> x;
  // m is drawn before the X25519 key, matching the order HybridEncapsulateDerand expects.
  QV_RETURN_IF_ERROR(Random(m.mutable_view()));
  QV_RETURN_IF_ERROR(Random(x.mutable_view()));
  return HybridEncapsulateDerand(client_share, m.view(), x.view());
}

Result<HybridSharedSecret> HybridDecapsulate(const HybridClientKey& key, ByteView server_share) {
  if (server_share.size() != kHybridServerShareSize) {
    return KemError(
        StrCat("server share is ", server_share.size(), " bytes, want ", kHybridServerShareSize));
  }
  // In a 1120-byte share, bytes 1088 to 1119 are the server's X25519 public key and the first 1088
  // are the ML-KEM ciphertext.
  auto x_ss =
      crypto::X25519(key.x25519_private.view(), server_share.subspan(pq::kMlKem768CiphertextSize));
  if (!x_ss.ok()) return Wrap(x_ss.error(), "tls: X25519MLKEM768");
  auto ss =
      pq::MlKem768Decapsulate(key.mlkem.dk.view(), server_share.first(pq::kMlKem768CiphertextSize));
  if (!ss.ok()) return Wrap(ss.error(), "tls: X25519MLKEM768");
  HybridSharedSecret out;
  auto s = std::copy(ss->view().begin(), ss->view().end(), out.data());
  std::copy(x_ss->begin(), x_ss->end(), s);
  crypto::SecureZero(*x_ss);
  return out;
}

void SetHybridRandomForTesting(HybridRandomSource source) {
  qv::MutexLock lock(g_random_mu);
  // An empty function stored here makes Random fall back to the system source.
  g_random_for_testing = std::move(source);
}

}  // namespace qv::tls
