// Nodes of a test mesh with real keys, and the post-quantum sessions between them as the
// coordination server lists them, so a daemon under test can be handed maps it accepts (or,
// changed by one field, maps it must refuse).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/pqcrypto/device_keys.h"
#include "internal/types/key.h"
#include "internal/types/records.h"

namespace qv::testsupport {

struct MeshNode {
  types::Key priv;
  std::shared_ptr<const pqcrypto::DeviceKeys> pq;
  // ID, name, user, public key, both post-quantum keys, one mesh address and the role "plain";
  // the test fills in the rest.
  types::Node node;
};

// A node whose keys follow from seed, so a test can make the same node twice; mesh address
// 100.64.<seed / 250>.<seed % 250 + 1>.
MeshNode MakeMeshNode(std::string id, std::string name, uint32_t seed);
// The same with the post-quantum keys of another node, for meshes too large to give every node
// keys of its own (a benchmark's thousands of peers).
MeshNode MakeMeshNodeSharingPQ(std::string id, std::string name, uint32_t seed,
                               std::shared_ptr<const pqcrypto::DeviceKeys> pq);

struct SignedSession {
  types::PQSession session;
  types::Key psk;  // what both ends derive from it
};

// The session initiator makes for recipient (whose listed encapsulation key it uses), signed
// with initiator's ML-DSA key. Aborts the test on a failure of the primitives.
SignedSession MakeSession(const MeshNode& initiator, const types::Node& recipient);

}  // namespace qv::testsupport
