// Which of a peer's advertised endpoints are worth probing, and the order in which WireGuard
// tries them: a confirmed direct endpoint first, else the current rotation candidate, else a
// private endpoint behind the same NAT, else the coordination server's order. The ordering
// functions return a new list of the same texts; texts that do not parse keep their place.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/magicsock/peer_path.h"
#include "internal/magicsock/relay_bridge.h"
#include "internal/types/records.h"
#include "platform/net/ip.h"

namespace qv::daemon {

// The endpoints a probe may try, in the input's order, IPv4-mapped addresses as IPv4: texts
// that parse, with a non-zero port and a unicast address that is neither loopback, link-local,
// unspecified, the limited broadcast address nor a mesh address; the first of duplicates stays.
std::vector<net::AddrPort> probeCandidateEndpoints(std::span<const std::string> texts);
// How many probeCandidateEndpoints gives, without building the list for a peer's usual handful.
size_t probeCandidateCount(std::span<const std::string> texts);

// A global unicast address that is neither private nor in the mesh range.
bool isPublicEndpointAddr(const net::IPAddr& addr);
// A private address with one of own_private (same family) in its /24 (IPv4) or /64 (IPv6).
bool privateEndpointLikelyReachable(std::span<const net::IPAddr> own_private,
                                    const net::IPAddr& addr);

// When the peer shares a public address with this node (ports aside), its private endpoints
// that look reachable from here go first; else the list unchanged.
std::vector<std::string> preferSameNATPrivateEndpoints(std::span<const std::string> own,
                                                       std::span<const std::string> peer);
// preferSameNATPrivateEndpoints with this node's endpoints parsed once, for all of a map's peers.
class sameNATOrder {
 public:
  explicit sameNATOrder(std::span<const std::string> own);
  std::vector<std::string> operator()(std::span<const std::string> peer) const;

 private:
  std::unordered_set<net::IPAddr> ownPublic_;
  std::vector<net::IPAddr> ownPrivate_;
};
// With at least two probe candidates, the first text naming candidate index % count moves to
// the front.
std::vector<std::string> preferCandidateEndpoint(std::span<const std::string> texts, int64_t index);
// The first text exactly equal to the path's confirmed direct endpoint moves to the front.
std::vector<std::string> preferConfirmedEndpoint(std::span<const std::string> texts,
                                                 const magicsock::PeerPath* path);
// The same for the confirmed endpoint itself; invalid: none.
std::vector<std::string> preferConfirmedEndpoint(std::span<const std::string> texts,
                                                 const net::AddrPort& confirmed);
// The path's confirmed direct endpoint; invalid when it has none.
net::AddrPort confirmedEndpoint(const magicsock::PeerPath* path);

struct peerEndpoints {
  std::vector<std::string> endpoints;
  bool via_relay = false;
};

// The endpoints WireGuard gets for node, whose Endpoints are already ordered: with a bridge the
// peer is allowed on it, and a forced relay, a relayed peer or one without endpoints gets its
// loopback endpoint alone; otherwise its own endpoints, or none when the relay is forced.
peerEndpoints peerEndpointsWith(magicsock::RelayBridge* bridge, bool force_relay, bool relayed,
                                const types::Node& node);

}  // namespace qv::daemon
