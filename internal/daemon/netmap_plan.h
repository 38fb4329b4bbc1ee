// What applying a network map decides, apart from doing it: the version guard, each peer's
// verdict, the selected exit, the engine configuration, the kill switch's inputs, the names, the
// status record and which of the application's effects are due. Planning takes a snapshot of
// the daemon's state and the current time and touches nothing else, so every decision can be
// checked with plain values; apply_netmap.cpp carries the plan out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/peer_verdict.h"
#include "internal/daemon/secret_store.h"
#include "internal/daemon/status/status.h"
#include "internal/pqcrypto/device_keys.h"
#include "internal/routing/rules.h"
#include "internal/types/key.h"
#include "internal/types/records.h"
#include "internal/wgengine/engine.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/crypto/ed25519.h"
#include "platform/net/ip.h"
#include "platform/pq/ml_dsa.h"

namespace qv::daemon {

// The daemon's settings a plan reads; fixed after New.
struct planSettings {
  types::Key privateKey;
  types::Key publicKey;  // of privateKey
  uint16_t listenPort = 0;
  std::string coordURL;
  std::string dnsAddr;
  bool manageResolv = false;
  bool killSwitch = false;
  bool acceptRoutes = false;
  bool forceRelay = false;
  bool requirePQC = false;
  std::string relayAddr;  // replaces the map's relay list when set
  std::optional<crypto::Ed25519PublicKey> verifyKey;
  std::optional<pq::MlDsa65PublicKey> verifyPQKey;
  std::shared_ptr<const routing::Engine> splitTunnel;
  std::shared_ptr<const pqcrypto::DeviceKeys> pqKeys;
};

// One peer's path bookkeeping and stored session secret as the application found them, by the
// map's peer index.
struct peerPathInput {
  int64_t candidateIndex = 0;            // the rotation's current probe candidate
  net::AddrPort confirmed;               // the confirmed direct endpoint; invalid: none
  bool changed = false;                  // its advertised endpoints differ from those last seen
  bool relayed = false;                  // routed over the relay (never when changed)
  std::optional<pqSecretRecord> secret;  // the stored record of a session this node initiated
};

// What decides whether the selected exit may carry the default routes.
struct exitReadiness {
  bool gated = false;      // the engine routes an exit only after a fresh handshake
  bool reporter = false;   // the engine reports statistics
  bool statsRead = false;  // they were read for this application
  wgengine::PeerStatMap stats;
  types::Key committed;  // the exit of the last commit, its routing then and the time after
  bool routed = false;   // which its handshake must be, for that exit only
  Time handshakeAfter{};
};

// Ready: ungated, or a fresh handshake; without statistics the committed exit's routing stays.
bool exitReadyFor(const exitReadiness& r, Time now, const types::Key& key);

// What a plan reads of the daemon's state, copied under the locks before planning.
struct netmapInputs {
  planSettings settings;
  // Read in place: only an application's commit, under the apply lock, replaces them.
  const types::Netmap* old = nullptr;  // the committed map; version 0: none
  const verdictMemo* memo = nullptr;   // its peers' verdicts
  uint64_t pqKeyWarnedVersion = 0;     // the version whose foreign keys were last reported
  std::string choice;                  // the exit choice; empty: none
  std::string ownID;
  bool internetFallback = false;
  // The exit tracking of the last commit.
  types::Key oldExitKey;
  Time oldTrafficAfter{};
  bool oldVerified = false;
  bool oldRouted = false;
  std::vector<peerPathInput> paths;  // by the map's peer index; missing entries count as empty
  exitReadiness exit;
};

// A warning about one peer of the map, logged with its name and key (and the endpoint when set).
struct peerWarning {
  std::string_view message;
  size_t peer = 0;  // the map's peer index
  std::string endpoint;
};

// A configured peer: its map index and what the relay bridge and the path bookkeeping need.
struct plannedPeer {
  size_t index = 0;
  bool changed = false;  // its advertised endpoints differ from what the last application saw
  bool relayed = false;
};

struct plannedExit {
  std::string name;
  types::Key key;
  std::vector<std::string> endpoints;  // reordered
  bool ready = false;
  size_t engineIndex = 0;  // its entry in the engine configuration
};

// The kill switch's policy as the enforcer is to get it, before the underlay hosts are resolved.
struct killSwitchPlan {
  bool configured = false;  // the option is on; off, the enforcer is never called
  bool armed = false;       // armed by the choice itself, whether or not the exit is in the map
  bool fallback = false;
  bool enabled = false;  // the new policy blocks the internet
};

struct netmapPlan {
  // The version guard: set, nothing is done. rollback: a lower version, logged at ERROR.
  Error refused;
  bool rollback = false;
  bool warnForeignPQKeys = false;  // the map lists post-quantum keys this device does not hold

  std::vector<std::string> relays;    // the relay list in effect
  std::vector<peerVerdict> verdicts;  // by the map's peer index
  std::vector<peerWarning> warnings;  // in map order
  // The engine configuration. Each peer's endpoints are its reordered advertised ones until the
  // relay bridge admits it; the physical endpoints are the resolved underlay hosts' and the
  // tunnel endpoints' (added once both are known).
  wgengine::Config config;
  std::vector<plannedPeer> peers;  // by engine peer
  std::optional<plannedExit> exit;
  bool exitReady = false;
  killSwitchPlan killSwitch;
  bool exitNAT = false;  // this node is an exit: NAT on, else off
  // The status record; each peer's path type is "exit" for the routed exit, else "-" until the
  // recorded one is filled in, and the DNS mode is filled in with the name server's state.
  daemon::Status status;
  Time exitTrafficAfter{};
  std::vector<bool> zoneChecked;   // by the map's peer index: may take a name from the zone
  bool saveLastKnownGood = false;  // the version grew
};

// A peer's advertised endpoints as received, joined by NUL bytes: what tells a changed set.
std::string endpointsKey(std::span<const std::string> endpoints);
// key == endpointsKey(endpoints), without building it.
bool sameEndpointsKey(std::string_view key, std::span<const std::string> endpoints);

// The relay list in effect: the configured relay alone when set, else the map's.
std::vector<std::string> relaysInEffect(std::string_view relay_addr, const types::Netmap& netmap);

// The version guard alone: an older version, or another map under the committed version, is
// refused. rollback is set for the former.
Error checkNetmapVersion(const types::Netmap& old, const types::Netmap& netmap, bool* rollback);

// The checks of one peer: its post-quantum session, then the authority signatures. stored is the
// record of a session this node initiated.
peerVerdict checkPeer(const planSettings& s, const types::Netmap& netmap, std::string_view own_id,
                      const types::Node& peer, const types::PQSession* session,
                      const std::optional<pqSecretRecord>& stored);

// An exit-role peer of the map matches the choice, so its readiness is needed.
bool mapHasChosenExit(const types::Netmap& netmap, std::string_view choice);

netmapPlan planNetmap(const netmapInputs& in, const types::Netmap& netmap, Time now);

}  // namespace qv::daemon
