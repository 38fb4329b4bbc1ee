// The data plane as the daemon sees it: the configuration it hands over on every network-map
// change, the statistics that come back, the operations every engine has and the optional
// capabilities, which each engine lists in Capabilities() and a caller asks for where it needs
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/key.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/flat_hash_map.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::wgengine {

using types::Key;

struct Peer {
  Key PublicKey{};     // the peer's node key
  Key PresharedKey{};  // all zero: none
  // Candidate endpoints ("1.2.3.4:5", "[2001:db8::1]:5"), best first; the first that parses is
  // used.
  std::vector<std::string> Endpoints{};
  // A prefix of length 0 makes the peer a default-route peer.
  std::vector<net::IPPrefix> AllowedIPs{};
  int64_t Keepalive = 0;  // seconds; 0 turns it off
  bool operator==(const Peer&) const = default;
};

struct Config {
  Key PrivateKey{};
  uint16_t ListenPort = 0;  // 0 lets the device choose
  // Changes the order in which the default halves are installed.
  bool KillSwitch = false;
  std::vector<net::IPPrefix> Addresses{};  // the interface's own host prefixes
  std::vector<net::IPAddr> DNSServers{};   // carried, read by no engine
  std::vector<Peer> Peers{};               // in the daemon's order
  // Kept reachable outside the tunnel while some peer carries a default route.
  std::vector<net::IPAddr> PhysicalEndpoints{};
  std::vector<net::IPPrefix> DirectRoutes{};  // around the tunnel through the physical path
  std::vector<net::IPPrefix> BlockRoutes{};   // installed as blackholes
  bool operator==(const Config&) const = default;
};

struct PeerStat {
  net::AddrPort Endpoint{};  // IPv4-mapped addresses stored as IPv4; invalid when none
  Time LatestHandshake{};    // Time{} when no handshake has completed
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  bool operator==(const PeerStat&) const = default;
};

// A pass's statistics by peer, built whole from the device's text, in its order.
using PeerStatMap = FlatHashMap<Key, PeerStat>;

class PublicEndpointDiscoverer;
class EndpointProber;
class EndpointDiscoveryPreparer;
class PeerStatsReporter;
class NetworkPathRecoverer;
class ExitHandshakeGater;
class InterfaceNamer;
class DataPlaneRecoverer;

// The optional interfaces an engine implements, each null when it lacks it; they point into the
// engine and live as long as it does.
struct EngineCapabilities {
  PublicEndpointDiscoverer* PublicEndpoint = nullptr;
  EndpointProber* Prober = nullptr;
  EndpointDiscoveryPreparer* Preparer = nullptr;
  PeerStatsReporter* PeerStats = nullptr;
  NetworkPathRecoverer* NetworkRecovery = nullptr;
  ExitHandshakeGater* ExitHandshakeGate = nullptr;
  InterfaceNamer* InterfaceName = nullptr;
  DataPlaneRecoverer* DataPlaneRecovery = nullptr;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The same as Down.
  virtual Error Close() = 0;
  virtual Error Down() = 0;
  virtual std::vector<Key> Peers() = 0;
  // Applies a whole configuration; the engine keeps its own copy.
  virtual Error Reconfigure(const Config& cfg) = 0;
  // Creates the tunnel interface; a second call while up does nothing.
  virtual Error Up() = 0;
  // The same answer on every call.
  virtual EngineCapabilities Capabilities() = 0;
};

// The public endpoint of the WireGuard socket itself, learnt by STUN through that socket.
class PublicEndpointDiscoverer {
 public:
  virtual ~PublicEndpointDiscoverer() = default;
  virtual Result<net::AddrPort> DiscoverPublicEndpoint(const Context& ctx,
                                                       std::string_view stun_server) = 0;
};

// Succeeds once the endpoint answers a disco ping sent from the WireGuard socket.
class EndpointProber {
 public:
  virtual ~EndpointProber() = default;
  virtual Error ProbeEndpoint(const Context& ctx, const net::AddrPort& endpoint) = 0;
};

// Binds the WireGuard socket with only the private key and listen port, before any peer is known.
class EndpointDiscoveryPreparer {
 public:
  virtual ~EndpointDiscoveryPreparer() = default;
  virtual Error PrepareEndpointDiscovery(const Config& cfg) = 0;
};

class PeerStatsReporter {
 public:
  virtual ~PeerStatsReporter() = default;
  virtual Result<PeerStatMap> PeerStats() = 0;
};

// Rebuilds the data plane unconditionally.
class NetworkPathRecoverer {
 public:
  virtual ~NetworkPathRecoverer() = default;
  virtual Error RecoverNetworkPath() = 0;
};

// Traffic may be routed through an exit only after a fresh handshake with it.
class ExitHandshakeGater {
 public:
  virtual ~ExitHandshakeGater() = default;
  virtual bool RequiresExitHandshake() = 0;
};

// The tunnel interface's name as the system gave it; empty before the first successful Up.
class InterfaceNamer {
 public:
  virtual ~InterfaceNamer() = default;
  virtual std::string InterfaceName() = 0;
};

// Rebuilds the data plane unless it is healthy.
class DataPlaneRecoverer {
 public:
  virtual ~DataPlaneRecoverer() = default;
  virtual bool DataPlaneRecoveryEnabled() = 0;
  virtual Error RecoverDataPlane() = 0;
};

}  // namespace qv::wgengine
