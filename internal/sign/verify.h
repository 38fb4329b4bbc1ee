// Checks of the authority signatures on a node record. Each builds its form from the record it is
// given and reports only true or false, never why.
#pragma once

#include "internal/types/records.h"
#include "platform/base/bytes.h"

namespace qv::sign {

// Ed25519 over the node form. False unless the key is 32 bytes and the signature is not empty.
bool Verify(ByteView authority_key, ByteView signature, const types::Node& node);

// Ed25519 over the route form; the same preconditions.
bool VerifyRoutes(ByteView authority_key, ByteView signature, const types::Node& node);

// ML-DSA-65 over the node form with the post-quantum keys appended, under the node context.
// False when there is no key or the signature is not 3309 bytes.
bool VerifyPQ(ByteView authority_key, ByteView signature, const types::Node& node);

// ML-DSA-65 over the route form with the post-quantum keys appended, under the route context.
bool VerifyRoutesPQ(ByteView authority_key, ByteView signature, const types::Node& node);

}  // namespace qv::sign
