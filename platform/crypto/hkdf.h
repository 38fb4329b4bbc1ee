// HKDF with SHA-256 (RFC 5869).
#pragma once

#include <array>
#include <cstdint>

#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv::crypto {

// The longest output HKDF-SHA-256 can expand to: 255 blocks of 32 bytes.
inline constexpr size_t kHkdfSha256MaxLength = 255 * 32;

// PRK = HMAC-SHA-256(salt, ikm); an empty salt means 32 zero bytes.
std::array<uint8_t, 32> HkdfExtract(ByteView salt, ByteView ikm);

// Fails when length exceeds kHkdfSha256MaxLength.
Result<Bytes> HkdfExpand(ByteView prk, ByteView info, size_t length);

// Extract then expand.
Result<Bytes> Hkdf(ByteView salt, ByteView ikm, ByteView info, size_t length);

}  // namespace qv::crypto
