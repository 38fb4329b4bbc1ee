// The authority's side: signatures over the same forms the checks build. Used by authority tools
// and by tests that need signed network maps.
#pragma once

#include "internal/types/records.h"
#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/crypto/ed25519.h"
#include "platform/pq/ml_dsa.h"

namespace qv::sign {

// Ed25519 over the node form (`sig`) and the route form (`routeSig`). Fail when the record has
// no form (a zero byte in a text field, an address that does not parse).
Result<crypto::Ed25519Signature> Sign(crypto::Ed25519Seed seed, const types::Node& node);
Result<crypto::Ed25519Signature> SignRoutes(crypto::Ed25519Seed seed, const types::Node& node);

// Deterministic ML-DSA-65 over the forms with the post-quantum keys appended (`pqSig`,
// `pqRouteSig`), under their contexts.
Result<pq::MlDsa65Signature> SignPQ(ByteView private_key, const types::Node& node);
Result<pq::MlDsa65Signature> SignRoutesPQ(ByteView private_key, const types::Node& node);

// Fills all four signature fields of node: the Ed25519 pair when ed25519_seed is 32 bytes, the
// ML-DSA-65 pair when mldsa_private_key is not empty. Sign after the last change to the record.
Error SignNode(ByteView ed25519_seed, ByteView mldsa_private_key, types::Node& node);

}  // namespace qv::sign
