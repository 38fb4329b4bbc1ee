// The proofs a node presents to a relay's challenge. No domain label: the challenge itself is
// fresh per connection.
#pragma once

#include <array>
#include <cstdint>

#include "internal/types/key.h"
#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv::relay {

using ProofBytes = std::array<uint8_t, 32>;

// HMAC-SHA-256 keyed with X25519(node_private, relay_public) over the challenge. A low-order
// relay key is an error.
Result<ProofBytes> proofFor(ByteView challenge, const types::Key& node_private,
                            const types::Key& relay_public);
// HMAC-SHA-256 keyed with the admission secret over own public key then the challenge.
ProofBytes admissionProof(ByteView secret, ByteView challenge, const types::Key& own_public);

}  // namespace qv::relay
