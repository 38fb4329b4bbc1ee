/*
 * Computes the 32-byte HMAC-SHA-256 proofs a node sends for a relay challenge: one keyed with the
 * X25519 secret shared with the relay, and one keyed with a shared admission secret.
 */
#include "internal/relay/admission.h"

#include "platform/crypto/constant_time.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/x25519.h"

namespace qv::relay {

Result<ProofBytes> proofFor(ByteView challenge, const types::Key& node_private,
                            const types::Key& relay_public) {
  QV_ASSIGN_OR_RETURN(crypto::Key32 secret,
                      crypto::X25519(node_private.bytes(), relay_public.bytes()));
  ProofBytes proof = crypto::HmacSha256(secret, challenge);
  // Clears the shared secret once the proof is computed.
  crypto::SecureZero(secret);
  return proof;
}

ProofBytes admissionProof(ByteView secret, ByteView challenge, const types::Key& own_public) {
  crypto::HmacSha256Hasher h(secret);
  // The node's own public key is hashed before the challenge, so the proof is tied to the key that
  // said hello.
  h.Update(own_public.bytes());
  h.Update(challenge);
  return h.Final();
}

}  // namespace qv::relay
