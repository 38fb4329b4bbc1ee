// The registration proof: a transcript of what a node registers with, MACed under the X25519
// secret it shares with the coordinator, so the coordinator knows the node holds its private key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/key.h"
#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv::pop {

using Proof = std::array<uint8_t, 32>;

// What the challenge transcript binds besides the time, nonce, role and routes.
struct Challenge {
  types::Key NodeKey;                       // the node's public key
  std::vector<std::string> Endpoints;       // its UDP endpoints
  std::vector<std::string> DiscoEndpoints;  // its probe responder's endpoints
  std::vector<Bytes> PQKeys;                // ML-KEM-768 encapsulation key, ML-DSA-65 public key
};

// The transcript without a coordinator nonce: proof time, node key, role and the sorted
// advertised routes, each length-prefixed.
Bytes Context(int64_t proof_time, std::string_view role,
              const std::vector<std::string>& advertise_routes, const types::Key& node_public);

// Context followed by the nonce, the sorted endpoint lists (each closed by a zero length) and,
// when either post-quantum key is set, both post-quantum keys.
Bytes ChallengeContext(int64_t proof_time, std::string_view nonce, std::string_view role,
                       const std::vector<std::string>& advertise_routes, const Challenge& c);

// HMAC-SHA-256 over transcript keyed with X25519(node_private, coord_public). A low-order
// coordinator key (all-zero shared secret) is an error.
Result<Proof> Prove(ByteView transcript, const types::Key& node_private,
                    const types::Key& coord_public);

}  // namespace qv::pop
