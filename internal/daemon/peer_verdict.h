// What the checks of a map's peers concluded at the last commit. A peer whose records, session
// and stored secret are unchanged gets the same verdict again without repeating the signature
// checks and the decapsulation, which dominate the cost of applying a large map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/daemon/secret_store.h"
#include "internal/types/key.h"
#include "internal/types/records.h"

namespace qv::daemon {

// Why a peer stays out of the tunnel.
inline constexpr std::string_view kDropPQ =
    "dropping peer: post-quantum session missing or invalid";
inline constexpr std::string_view kDropSignature =
    "dropping peer: bad authority or route signature";
inline constexpr std::string_view kDropPQSignature =
    "dropping peer: bad ML-DSA authority or route signature";
// A second entry for a node key already in the map, the own key or none: configuring it would
// merge its routes into another peer's.
inline constexpr std::string_view kDropDuplicateKey =
    "dropping peer: node key missing, repeated or this node's own";

struct peerVerdict {
  std::string_view drop;  // the warning the peer was dropped with; empty: it passed
  types::Key psk;         // all zero: none
  bool routes_unsigned = false;
  // The inputs besides the peer's own record: the listed session (index into the map's
  // sessions, -1 for none) and, when this node initiated it, the stored record it was read with.
  int64_t session = -1;
  bool own_initiator = false;
  std::optional<pqSecretRecord> secret;
  bool checked = false;  // false for a verdict that is no outcome of the checks (a duplicate)
};

// The verdicts of the committed map, by its peer index.
struct verdictMemo {
  uint64_t version = 0;  // the committed map's version and peer count, to tell a stale memo
  size_t peers = 0;
  std::string own_id;  // the node ID the sessions were judged under
  std::vector<peerVerdict> verdicts;
  std::unordered_map<types::Key, size_t> index;  // first peer index of each key
};

// The fields of the own node that a session's verdict reads.
inline bool samePQSelf(const types::Node& a, const types::Node& b) {
  return a.ID == b.ID && a.Key == b.Key && a.PQKEMPublicKey == b.PQKEMPublicKey &&
         a.PQSigningPublicKey == b.PQSigningPublicKey;
}

}  // namespace qv::daemon
