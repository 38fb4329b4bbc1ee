// The device's post-quantum keys: an ML-KEM-768 key that peers encapsulate session secrets to,
// and an ML-DSA-65 key that signs the sessions this device starts. Both are kept as seeds in the
// state directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/crypto/constant_time.h"
#include "platform/pq/ml_dsa.h"
#include "platform/pq/ml_kem.h"

namespace qv::pqcrypto {

// Seed files in the state directory: standard base64 with padding, no line end, mode 0600.
inline constexpr std::string_view kMLKEMSeedFile = "node.mlkem768";
inline constexpr std::string_view kMLDSASeedFile = "node.mldsa65";
inline constexpr size_t kMLKEMSeedSize = pq::kMlKem768SeedSize;  // d || z
inline constexpr size_t kMLDSASeedSize = pq::kMlDsa65SeedSize;   // ξ

class DeviceKeys;
Result<DeviceKeys> LoadOrCreateDeviceKeys(std::string_view dir);

// Read-only after creation; safe to use from several threads at once.
class DeviceKeys {
 public:
  // Key pairs from the two seeds; fails only for seeds of the wrong length.
  static Result<DeviceKeys> FromSeeds(ByteView kem_seed, ByteView sign_seed);

  // The 1184-byte ML-KEM-768 encapsulation key (a fresh copy).
  pq::MlKem768EncapsulationKey KEMPublicKey() const { return kem_.ek; }
  // The 1952-byte ML-DSA-65 public key (a fresh copy).
  pq::MlDsa65PublicKey MLDSAPublicKey() const { return sign_.pk; }

  // ML-KEM-768 decapsulation with the device key; a ciphertext that is not 1088 bytes is an
  // error. A well-sized ciphertext made for another key yields an unrelated secret, not an error.
  Result<pq::MlKem768SharedSecret> Decapsulate(ByteView ciphertext) const;

  // The deterministic ML-DSA-65 signature of sessionMessage(initiator_id, recipient_id,
  // ciphertext) under the session context.
  Result<pq::MlDsa65Signature> SignSession(std::string_view initiator_id,
                                           std::string_view recipient_id,
                                           ByteView ciphertext) const;

 private:
  friend Result<DeviceKeys> LoadOrCreateDeviceKeys(std::string_view dir);
  DeviceKeys(pq::MlKem768KeyPair kem, pq::MlDsa65KeyPair sign)
      : kem_(std::move(kem)), sign_(std::move(sign)) {}

  pq::MlKem768KeyPair kem_;
  pq::MlDsa65KeyPair sign_;
};

// Loads both keys from dir, creating a missing seed file first (the ML-KEM one before the
// ML-DSA one). Errors: "load ML-KEM key: <cause>", "parse ML-KEM key: <cause>",
// "load ML-DSA key: <cause>".
Result<DeviceKeys> LoadOrCreateDeviceKeys(std::string_view dir);

// The seed of size bytes kept at path. A missing file is created exclusively with fresh random
// bytes; when another process creates it first, its seed is used. An existing file gets mode 0600
// and is never replaced: text that is not base64 of exactly size bytes (white space around it
// aside) fails with "invalid key seed <path>".
Result<crypto::SecretBytes> loadOrCreateSeed(const std::string& path, size_t size);

}  // namespace qv::pqcrypto
