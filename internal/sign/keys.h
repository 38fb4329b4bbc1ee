// Authority public keys as given on the daemon's command line.
#pragma once

#include <string_view>

#include "platform/base/result.h"
#include "platform/crypto/ed25519.h"
#include "platform/pq/ml_dsa.h"

namespace qv::sign {

// "sign: bad authority public key length".
const Error& errBadKey();

// Standard base64 of 32 bytes. A decoding error is returned unchanged; another length gives
// errBadKey().
Result<crypto::Ed25519PublicKey> ParsePublicKey(std::string_view text);

// Standard base64 of a 1952-byte ML-DSA-65 public key; every failure gives errBadKey().
Result<pq::MlDsa65PublicKey> ParsePQPublicKey(std::string_view text);

}  // namespace qv::sign
