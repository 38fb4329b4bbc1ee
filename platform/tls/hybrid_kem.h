// The hybrid key exchange X25519MLKEM768 (TLS group 0x11EC): ML-KEM-768 and X25519 side by side,
// with the ML-KEM part first in every share and in the shared secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/crypto/constant_time.h"
#include "platform/pq/ml_kem.h"

namespace qv::tls {

inline constexpr uint16_t kX25519MlKem768CodePoint = 0x11EC;
inline constexpr const char* kX25519MlKem768Name = "X25519MLKEM768";

inline constexpr size_t kX25519KeySize = 32;
// ek (1184) || X25519 public (32).
inline constexpr size_t kHybridClientShareSize = pq::kMlKem768EncapsulationKeySize + kX25519KeySize;
// ciphertext (1088) || X25519 public (32).
inline constexpr size_t kHybridServerShareSize = pq::kMlKem768CiphertextSize + kX25519KeySize;
// ML-KEM secret (32) || X25519 secret (32).
inline constexpr size_t kHybridSharedSecretSize = pq::kMlKem768SharedSecretSize + kX25519KeySize;

using HybridClientShare = std::array<uint8_t, kHybridClientShareSize>;
using HybridServerShare = std::array<uint8_t, kHybridServerShareSize>;
using HybridSharedSecret = crypto::SecretArray<kHybridSharedSecretSize>;

// The client's ephemeral key: the ML-KEM key pair and the X25519 private key.
struct HybridClientKey {
  pq::MlKem768KeyPair mlkem;
  crypto::SecretArray<kX25519KeySize> x25519_private;
  HybridClientShare share;  // what the client sends
};

struct HybridEncapsulation {
  HybridServerShare share;  // what the server sends back
  HybridSharedSecret secret;
};

// A client key from an ML-KEM seed (d || z, 64 bytes) and an X25519 private key (32 bytes).
Result<HybridClientKey> HybridClientKeyFromSeeds(ByteView mlkem_seed, ByteView x25519_private);
// A client key from fresh randomness.
Result<HybridClientKey> HybridGenerateClientKey();

// Checks a client share: its length, the FIPS 203 check of the encapsulation key. (The X25519
// half can only be judged by the result of the exchange.)
Error HybridCheckClientShare(ByteView client_share);

// The server side with the given ML-KEM randomness m (32 bytes) and X25519 private key.
// Fails on a share of the wrong length, an encapsulation key that fails the FIPS 203 check,
// or an all-zero X25519 result.
Result<HybridEncapsulation> HybridEncapsulateDerand(ByteView client_share, ByteView mlkem_m,
                                                    ByteView x25519_private);
// The server side with fresh randomness.
Result<HybridEncapsulation> HybridEncapsulate(ByteView client_share);

// The client side: the shared secret from the server's share. Fails on a share of the wrong
// length or an all-zero X25519 result.
Result<HybridSharedSecret> HybridDecapsulate(const HybridClientKey& key, ByteView server_share);

// Replaces, process-wide, the randomness that HybridGenerateClientKey and HybridEncapsulate (and
// so the provider OpenSSL's TLS code drives) draw: the ML-KEM seed, then the X25519 key for a
// client key; m, then the X25519 key for an encapsulation. An empty function restores the
// system's source. For known-answer tests of the provider only.
using HybridRandomSource = std::function<Error(MutableByteView out)>;
void SetHybridRandomForTesting(HybridRandomSource source);

}  // namespace qv::tls
