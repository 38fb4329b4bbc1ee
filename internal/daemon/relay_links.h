// The relay connection and each peer's link between direct paths and the relay: what the relay
// dialler, the relay switch loop and map application share under the daemon's mu_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/magicsock/relay_bridge.h"
#include "internal/relay/client.h"
#include "internal/types/key.h"
#include "internal/types/records.h"
#include "internal/wgengine/engine.h"
#include "platform/base/clock.h"
#include "platform/net/ip.h"

namespace qv::daemon {

// One peer's relay switching, endpoint rotation and traffic accounting, in one record so that
// the switch loop's pass touches one entry per peer. Zero times and counts mean "none".
struct peerLink {
  bool relayed = false;  // routed over the relay
  Time directSince{};    // start of the current direct attempt
  Time relaySince{};     // when it went to the relay
  int64_t lastRx = 0;    // received bytes at the last pass
  Time rxProgress{};     // last time received bytes grew
  // Last time a direct probe of the peer was answered. A WireGuard peer that receives our
  // keepalives sends none of its own, so while idle only a probe shows that the path answers.
  Time probeAnswered{};
  // Last time a direct probe of the peer went unanswered. A handshake stays fresh for minutes
  // after the path under it is gone; one before this proves nothing about the path now.
  Time probeUnanswered{};
  bool haveLastTx = false;
  int64_t lastTx = 0;        // sent bytes at the last pass
  int64_t unansweredTx = 0;  // bytes sent since txDemandSince without any received
  Time txDemandSince{};
  int64_t candidateIndex = 0;     // the rotation's current probe candidate
  int64_t candidateAttempts = 0;  // rotations since the endpoints last changed
};

// The peers of the last applied map as the relay switch loop walks them, with an index by node
// key, so that matching a pass's statistics to them touches a few small arrays instead of a
// hash-table node per peer. A slot's link is its entry in relayLinks::links, which outlives the
// view.
class linkView {
 public:
  struct slot {
    peerLink* link;
    int64_t candidates;  // how many probe candidates its advertised endpoints give
    bool endpoints;      // it advertises at least one
  };
  // What the switch loop reads of a peer's statistics; zeros when it has none.
  struct counters {
    Time handshake{};
    int64_t rx = 0;
    int64_t tx = 0;
  };

  // Rebuilds the view for peers, creating their links where missing.
  void Rebuild(const std::vector<types::Node>& peers,
               std::unordered_map<types::Key, peerLink>& links);
  // For each slot, its peer's counters in stats.
  void Match(const wgengine::PeerStatMap& stats);

  size_t size() const { return slots_.size(); }
  const slot& at(size_t i) const { return slots_[i]; }
  const types::Key& key(size_t i) const { return seen_[i].key; }
  const counters& stat(size_t i) const { return seen_[i].stat; }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  size_t bucketOf(const types::Key& key) const;

  // A slot's key beside its counters, so that matching a statistic touches one of them.
  struct keyed {
    types::Key key;
    counters stat;
  };

  std::vector<slot> slots_;
  std::vector<keyed> seen_;
  std::vector<uint32_t> sameKey_;  // the next slot with the same key; kEmpty: none
  std::vector<uint32_t> index_;    // open addressing by key: the first slot; kEmpty: free
};

// The connected relay, the specs it is dialled from and the peers' links. Its holder's lock
// guards all of it.
struct relayLinks {
  std::shared_ptr<relay::Client> relayClient;
  std::shared_ptr<magicsock::RelayBridge> bridge;
  net::AddrPort relayAddr;
  std::vector<std::string> relaySpecs;
  std::string relaySpec;
  bool relayDialing = false;
  // CloseRelay ran; a relay connected after it is closed, never kept.
  bool relayClosed = false;
  std::unordered_map<types::Key, peerLink> links;
  // The switch loop's view of the applied map's peers in map order: each one's link and probe
  // candidate count, so that a pass over thousands of peers reads one small record per peer
  // instead of hashing its key and parsing its endpoints. Rebuilt when linksGen moves, which
  // every change of the applied map and every removal from links does.
  linkView linkOrder;
  uint64_t linksGen = 0;
  uint64_t linkOrderGen = ~uint64_t{0};

  // Forgets the connected relay.
  void clearBridgeLocked();
  // The peers or the links changed: the view is rebuilt before its next use.
  void linksChanged() { ++linksGen; }
  // Drops key's link; the view is rebuilt before its next use.
  void forgetLink(const types::Key& key);
  // Rebuilds linkOrder for peers, the applied map's, when the links or the map changed since.
  void syncLinkOrder(const std::vector<types::Node>& peers);
};

}  // namespace qv::daemon
