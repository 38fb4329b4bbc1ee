/*
 * Builds and checks the signed part of a post-quantum session. Encapsulate validates a peer's
 * ML-KEM key before encapsulating to it, and sessionMessage lays out the bytes that
 * DeviceKeys::SignSession signs and VerifySession checks under the same context label.
 */
#include "internal/pqcrypto/session.h"

#include "internal/pqcrypto/labels.h"
#include "internal/pqcrypto/lp.h"
#include "platform/pq/ml_dsa.h"

namespace qv::pqcrypto {

Result<pq::MlKem768Encapsulation> Encapsulate(ByteView peer_key) {
  // The peer's key arrives from the coordination server; refuse one that is not a valid
  // encapsulation key before using it.
  if (Error err = pq::MlKem768CheckEncapsulationKey(peer_key); !err.ok()) {
    return Wrap(err, "parse ML-KEM public key");
  }
  return pq::MlKem768Encapsulate(peer_key);
}

Bytes sessionMessage(std::string_view initiator_id, std::string_view recipient_id,
                     ByteView ciphertext) {
  Bytes out;
  // The 12 covers the three 4-byte length prefixes, so the reserve fits the whole message.
  out.reserve(12 + initiator_id.size() + recipient_id.size() + ciphertext.size());
  AppendLengthPrefixed(out, initiator_id);
  AppendLengthPrefixed(out, recipient_id);
  AppendLengthPrefixed(out, ciphertext);
  return out;
}

bool VerifySession(ByteView initiator_public_key, std::string_view initiator_id,
                   std::string_view recipient_id, ByteView ciphertext, ByteView signature) {
  // Wrong sizes return false before the verifier is called, the same answer as for a bad
  // signature.
  if (initiator_public_key.size() != pq::kMlDsa65PublicKeySize) return false;
  if (signature.size() != pq::kMlDsa65SignatureSize) return false;
  const Bytes msg = sessionMessage(initiator_id, recipient_id, ciphertext);
  return pq::MlDsa65Verify(initiator_public_key, msg, signature, AsBytes(kSessionSignatureContext));
}

}  // namespace qv::pqcrypto
