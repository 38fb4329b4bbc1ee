// Ed25519 signatures (RFC 8032, pure variant).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/base/bytes.h"

namespace qv::crypto {

using Ed25519Seed = std::span<const uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// The public key belonging to a 32-byte private seed.
Ed25519PublicKey Ed25519PublicFromSeed(Ed25519Seed seed);

Ed25519Signature Ed25519Sign(Ed25519Seed seed, ByteView message);

// False for a wrong signature, a malformed key or signature, and wrong lengths.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace qv::crypto
