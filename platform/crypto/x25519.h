// X25519 Diffie-Hellman (RFC 7748).
#pragma once

#include <array>
#include <cstdint>

#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv::crypto {

using Key32 = std::array<uint8_t, 32>;

// Public key of a private key (RFC 7748 X25519 with the base point; the scalar is clamped as
// X25519 requires). Fails unless private_key is 32 bytes.
Result<Key32> X25519PublicFromPrivate(ByteView private_key);

// Shared secret; an all-zero result (low-order peer point) is the error
// "crypto: x25519: low-order point". Both keys must be 32 bytes.
Result<Key32> X25519(ByteView private_key, ByteView peer_public);

}  // namespace qv::crypto
