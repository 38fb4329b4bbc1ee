// Post-quantum sessions between two nodes: the initiator encapsulates a secret to the recipient's
// ML-KEM-768 key and signs the session with its ML-DSA-65 key.
#pragma once

#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/pq/ml_kem.h"

namespace qv::pqcrypto {

// Encapsulates a fresh secret to a peer's encapsulation key. A key of the wrong length or with a
// coefficient out of range fails with "parse ML-KEM public key: <cause>".
Result<pq::MlKem768Encapsulation> Encapsulate(ByteView peer_key);

// The signed bytes of a session: lp(initiator ID), lp(recipient ID), lp(ciphertext), where lp is
// a 32-bit big-endian length followed by the bytes.
Bytes sessionMessage(std::string_view initiator_id, std::string_view recipient_id,
                     ByteView ciphertext);

// True only for a 1952-byte key and a 3309-byte signature that verifies over sessionMessage under
// the session context. Says nothing about why it fails.
bool VerifySession(ByteView initiator_public_key, std::string_view initiator_id,
                   std::string_view recipient_id, ByteView ciphertext, ByteView signature);

}  // namespace qv::pqcrypto
