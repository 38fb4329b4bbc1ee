// ML-KEM-768 (FIPS 203): key generation from a seed, encapsulation and decapsulation with
// implicit rejection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/pq/secret.h"

namespace qv::pq {

inline constexpr size_t kMlKem768SeedSize = 64;  // d || z
inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kMlKem768SharedSecretSize = 32;
inline constexpr size_t kMlKem768EncapsulationRandomSize = 32;  // m

using MlKem768EncapsulationKey = std::array<uint8_t, kMlKem768EncapsulationKeySize>;
using MlKem768DecapsulationKey = SecretArray<kMlKem768DecapsulationKeySize>;
using MlKem768Ciphertext = std::array<uint8_t, kMlKem768CiphertextSize>;
using MlKem768SharedSecret = SecretArray<kMlKem768SharedSecretSize>;

struct MlKem768KeyPair {
  MlKem768EncapsulationKey ek;
  MlKem768DecapsulationKey dk;  // dk_PKE || ek || H(ek) || z
};

struct MlKem768Encapsulation {
  MlKem768Ciphertext ct;
  MlKem768SharedSecret ss;
};

// ML-KEM.KeyGen_internal(d, z) with seed = d || z (64 bytes).
Result<MlKem768KeyPair> MlKem768KeyPairFromSeed(ByteView seed);
// A key pair from a fresh random seed.
Result<MlKem768KeyPair> MlKem768GenerateKeyPair();

// The encapsulation key check: the length, and every 12-bit coefficient of t-hat below q.
Error MlKem768CheckEncapsulationKey(ByteView ek);

// Checks ek, then ML-KEM.Encaps with m from the secure random source.
Result<MlKem768Encapsulation> MlKem768Encapsulate(ByteView ek);
// Checks ek, then ML-KEM.Encaps_internal(ek, m) with the given 32-byte m.
Result<MlKem768Encapsulation> MlKem768EncapsulateDerand(ByteView ek, ByteView m);

// ML-KEM.Decaps after the length and hash checks of the inputs. A ciphertext of the right length
// that does not belong to the key is not an error: it yields J(z || c).
Result<MlKem768SharedSecret> MlKem768Decapsulate(ByteView dk, ByteView ct);

}  // namespace qv::pq
