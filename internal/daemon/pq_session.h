// Choosing a peer's WireGuard preshared key from the post-quantum session the map lists for the
// pair. The node with the smaller ID initiates; it knows the secret from its store, the other
// end decapsulates it. Every length is checked before any crypto runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/daemon/secret_store.h"
#include "internal/pqcrypto/device_keys.h"
#include "internal/types/key.h"
#include "internal/types/records.h"

namespace qv::daemon {

// The first session of the map between a and b, in either direction; null when none.
const types::PQSession* pqSessionFor(const types::Netmap& netmap, std::string_view a,
                                     std::string_view b);

// pqSessionFor for one node against every peer at once, so a map of n peers and n sessions
// costs n log n rather than n squared. Points into the map, which must outlive it.
class pqSessionIndex {
 public:
  pqSessionIndex(const types::Netmap& netmap, std::string_view own_id);
  const types::PQSession* For(std::string_view peer_id) const;

 private:
  std::unordered_map<std::string_view, const types::PQSession*> by_peer_;
};

struct pqPSK {
  types::Key key;  // all zero: no preshared key
  bool usable = false;
};

// What decides one peer's key besides the map's records.
struct pqKeyContext {
  bool require_pqc = false;
  const pqcrypto::DeviceKeys* keys = nullptr;  // the device's own keys
  // The stored record for the peer, read only when this node initiated the listed session.
  std::function<std::optional<pqSecretRecord>()> stored;
};

// The preshared key for peer under session (null: none listed); self is this node as the map
// lists it, own_id its node ID. Unusable unless the session is ordered, sized and signed by its
// initiator as listed, and this node holds its secret: the stored one when it initiated, else by
// decapsulation, which also needs the map to list this device's own encapsulation key (a
// session made for another key yields an unrelated secret).
pqPSK pqPresharedKeyFor(std::string_view own_id, const types::Node& self, const types::Node& peer,
                        const types::PQSession* session, const pqKeyContext& ctx);

// The map lists a post-quantum key for this node that is not the device's.
bool selfListsOtherPQKeys(const types::Node& self, const pqcrypto::DeviceKeys& keys);

}  // namespace qv::daemon
