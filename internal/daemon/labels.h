// Fixed labels that begin the daemon's own hash, key-derivation and MAC inputs, one per purpose.
// The machine-identity label must match the coordination server's; the others need only agree
// between the daemon's writer and reader, but changing one orphans every file written with it.
#pragma once

#include <string_view>

namespace qv::daemon {

// First field of the SHA-256 behind the machine identity: 29 characters and a zero byte.
inline constexpr std::string_view kMachineIdentityLabel{"quorvalen-machine-identity-v1\0", 30};
static_assert(kMachineIdentityLabel.size() == 30 && kMachineIdentityLabel.back() == '\0');

// First field of the SHA-256 that makes the secret store's AES-256 key from the node's private
// key: 29 characters and a zero byte.
inline constexpr std::string_view kSecretStoreKeyLabel{"quorvalen-pq-secrets-store-v1\0", 30};
static_assert(kSecretStoreKeyLabel.size() == 30 && kSecretStoreKeyLabel.back() == '\0');

// Additional data of the secret store's AES-256-GCM seal (22 bytes, no zero byte).
inline constexpr std::string_view kSecretStoreLabel = "quorvalen-pq-secret-v1";
static_assert(kSecretStoreLabel.size() == 22);

// First field of the HMAC-SHA-256 over the cached network map: 23 characters and a zero byte.
inline constexpr std::string_view kNetmapCacheLabel{"quorvalen-netmap-lkg-v1\0", 24};
static_assert(kNetmapCacheLabel.size() == 24 && kNetmapCacheLabel.back() == '\0');

// First field of the SHA-256 that derives the WireGuard listen port from the node's public key:
// 24 characters and a zero byte.
inline constexpr std::string_view kListenPortLabel{"quorvalen-listen-port-v1\0", 25};
static_assert(kListenPortLabel.size() == 25 && kListenPortLabel.back() == '\0');

}  // namespace qv::daemon
