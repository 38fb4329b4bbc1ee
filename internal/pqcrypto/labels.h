// Fixed labels that separate the post-quantum session signatures and the preshared-key derivation
// from every other use of the same keys. Every node of a mesh must use exactly these bytes.
#pragma once

#include <string_view>

namespace qv::pqcrypto {

// ML-DSA-65 context of session signatures (22 bytes).
inline constexpr std::string_view kSessionSignatureContext = "quorvalen-pqsession-v1";
static_assert(kSessionSignatureContext.size() == 22);

// First entry of the preshared-key transcript: 31 ASCII characters and a final zero byte.
inline constexpr std::string_view kPSKTranscriptLabel{"quorvalen-wireguard-psk-salt-v1\0", 32};
static_assert(kPSKTranscriptLabel.size() == 32 && kPSKTranscriptLabel.back() == '\0');

// HKDF info of the WireGuard preshared key (23 bytes).
inline constexpr std::string_view kPSKDerivationLabel = "quorvalen-tunnel-psk-v1";
static_assert(kPSKDerivationLabel.size() == 23);

}  // namespace qv::pqcrypto
