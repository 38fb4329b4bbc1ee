// XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha): HChaCha20 derives a subkey from the first 16
// bytes of a 24-byte nonce, then ChaCha20-Poly1305 runs with the remaining 8. Used only for
// cookie replies, so the one-shot forms suffice.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv::wireguard {

// The HChaCha20 function: 32-byte key and 16-byte input to a 32-byte subkey.
std::array<uint8_t, 32> HChaCha20(std::span<const uint8_t, 32> key,
                                  std::span<const uint8_t, 16> input);

// ciphertext||tag.
Bytes XChaCha20Poly1305Seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce,
                            ByteView plaintext, ByteView aad);
// Fails with the crypto library's authentication error on any mismatch.
Result<Bytes> XChaCha20Poly1305Open(std::span<const uint8_t, 32> key,
                                    std::span<const uint8_t, 24> nonce, ByteView sealed,
                                    ByteView aad);

}  // namespace qv::wireguard
