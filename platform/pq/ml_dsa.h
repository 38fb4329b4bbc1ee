// ML-DSA-65 (FIPS 204): key generation from a seed, pure (not pre-hashed) deterministic signing
// with a context string, and verification.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/pq/secret.h"

namespace qv::pq {

inline constexpr size_t kMlDsa65SeedSize = 32;  // ξ
inline constexpr size_t kMlDsa65PublicKeySize = 1952;
inline constexpr size_t kMlDsa65PrivateKeySize = 4032;
inline constexpr size_t kMlDsa65SignatureSize = 3309;
inline constexpr size_t kMlDsa65MaxContextSize = 255;
inline constexpr size_t kMlDsa65MuSize = 64;
inline constexpr size_t kMlDsa65RandomSize = 32;  // rnd

using MlDsa65PublicKey = std::array<uint8_t, kMlDsa65PublicKeySize>;
using MlDsa65PrivateKey = SecretArray<kMlDsa65PrivateKeySize>;
using MlDsa65Signature = std::array<uint8_t, kMlDsa65SignatureSize>;

struct MlDsa65KeyPair {
  MlDsa65PublicKey pk;   // ρ || t1
  MlDsa65PrivateKey sk;  // ρ || K || tr || s1 || s2 || t0
};

// ML-DSA.KeyGen_internal(ξ).
Result<MlDsa65KeyPair> MlDsa65KeyPairFromSeed(ByteView seed);
// A key pair from a fresh random seed.
Result<MlDsa65KeyPair> MlDsa65GenerateKeyPair();

// ML-DSA.Sign in its deterministic variant (rnd = 32 zero bytes) over
// M' = 0x00 || len(ctx) || ctx || msg. Fails for a context over 255 bytes and for a private key
// of the wrong length or with s1/s2 coefficients outside [-η, η].
Result<MlDsa65Signature> MlDsa65Sign(ByteView sk, ByteView msg, ByteView ctx = {});

// ML-DSA.Sign_internal on a precomputed μ = H(tr || M', 64) with the given 32-byte rnd: the
// external-μ and hedged forms, for callers that hash the message themselves and for tests.
Result<MlDsa65Signature> MlDsa65SignMu(ByteView sk, ByteView mu, ByteView rnd);

// ML-DSA.Verify: false for any key, signature or context of the wrong length, a malformed hint
// and every signature that does not verify.
bool MlDsa65Verify(ByteView pk, ByteView msg, ByteView sig, ByteView ctx = {});

// μ = H(tr || M', 64) with tr = H(pk, 64), as signing and verification compute it.
Result<std::array<uint8_t, kMlDsa65MuSize>> MlDsa65ComputeMu(ByteView pk, ByteView msg,
                                                             ByteView ctx = {});

}  // namespace qv::pq
