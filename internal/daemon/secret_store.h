// The post-quantum session secrets this node initiated, kept sealed in the state directory
// under a key derived from the node's private key.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/types/key.h"
#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/crypto/aead.h"

namespace qv::daemon {

inline constexpr std::string_view kSecretStoreFile = "pq-session-secrets.json";
// Bound on the store file: a record is about a hundred bytes, so this holds tens of thousands.
inline constexpr size_t kMaxSecretStoreSize = 8 << 20;

// One peer's session as the initiator keeps it; both values are standard base64 without
// padding (43 characters).
struct pqSecretRecord {
  std::string CiphertextHash;  // ciphertextHash: pqCiphertextHash of the published ciphertext
  std::string SharedKey;       // sharedKey: the 32-byte ML-KEM shared secret
  bool operator==(const pqSecretRecord&) const = default;
};

// Peer node ID to record; written in byte order of the IDs.
using pqSecretMap = std::map<std::string, pqSecretRecord>;

// The file: nonce (12 bytes) and AES-256-GCM output (sealed text and tag), standard base64
// without padding.
struct pqSecretEnvelope {
  std::string Nonce;       // nonce
  std::string Ciphertext;  // ciphertext
};

// SHA-256 of the ciphertext, standard base64 without padding.
std::string pqCiphertextHash(ByteView ciphertext);

// The store's cipher: AES-256-GCM keyed with SHA-256(store-key label, private key).
Result<crypto::Aes256Gcm> pqSecretAEAD(const types::Key& private_key);

// The stored records; a missing file, or one holding only white space, has none. A store that
// does not open under this key (another node key, tampering) or does not decode is an error
// naming the file and how to start without it; the file is left as it is.
Result<pqSecretMap> loadPQSecrets(std::string_view dir, const types::Key& private_key);
// Replaces the store atomically, sealed under a fresh nonce.
Error savePQSecrets(std::string_view dir, const pqSecretMap& secrets,
                    const types::Key& private_key);

// For test failure messages: the hash only, never the shared key.
inline void PrintTo(const pqSecretRecord& r, std::ostream* os) {
  *os << "{ciphertextHash " << r.CiphertextHash << ", sharedKey (" << r.SharedKey.size()
      << " characters)}";
}

}  // namespace qv::daemon
