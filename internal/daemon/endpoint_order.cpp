/*
 * Filters and orders a peer's endpoint texts before they are probed or handed on.
 * probeCandidateEndpoints parses texts, unmaps IPv4-mapped addresses, drops what no other host
 * could reach and removes duplicates in first-seen order. probeCandidateCount counts the same set,
 * without a vector for short lists. The other functions reorder whole text lists: sameNATOrder
 * puts a peer's private endpoints in our subnets first when both share a public address,
 * preferCandidateEndpoint moves a chosen candidate to the front, and preferConfirmedEndpoint
 * promotes the current direct path. peerEndpointsWith chooses between a relay endpoint and the
 * node's own.
 */
#include "internal/daemon/endpoint_order.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "internal/daemon/status/mesh.h"

namespace qv::daemon {
namespace {

// The text parsed as an endpoint with an IPv4-mapped address as IPv4; invalid when it does not
// parse.
net::AddrPort parseUnmapped(std::string_view text) {
  auto ep = net::ParseAddrPort(text);
  if (!ep.ok()) return {};
  return net::AddrPort(ep->Addr().Unmap(), ep->Port());
}

bool isLimitedBroadcast(const net::IPAddr& a) {
  return a.Is4() && a.As4() == std::array<uint8_t, 4>{255, 255, 255, 255};
}

// A copy of texts with texts[at] moved to the front, the others in their order.
std::vector<std::string> moveToFront(std::span<const std::string> texts, size_t at) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  out.push_back(texts[at]);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != at) out.push_back(texts[i]);
  }
  return out;
}

}  // namespace

namespace {

// The text as a probe candidate; invalid when it is none.
net::AddrPort probeCandidate(std::string_view text) {
  const net::AddrPort ep = parseUnmapped(text);
  // Port 0 cannot be dialled, so it is dropped together with text that does not parse.
  if (!ep.IsValid() || ep.Port() == 0) return {};
  const net::IPAddr& a = ep.Addr();
  // Nothing a peer can be reached at from another host: such texts only waste a probe, and
  // the unspecified and broadcast addresses would send the ping somewhere else entirely.
  if (a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast() || a.IsUnspecified() ||
      isLimitedBroadcast(a) || kMeshRange.Contains(a)) {
    return {};
  }
  return ep;
}

// Lists up to this long are deduplicated by comparing with the earlier candidates.
constexpr size_t kShortEndpointList = 8;

}  // namespace

std::vector<net::AddrPort> probeCandidateEndpoints(std::span<const std::string> texts) {
  std::vector<net::AddrPort> out;
  // Up to eight texts are deduplicated by a linear search of the output, longer lists with a hash
  // set; both keep the first occurrence in its place.
  if (texts.size() <= kShortEndpointList) {
    out.reserve(texts.size());
    for (const std::string& text : texts) {
      net::AddrPort ep = probeCandidate(text);
      if (ep.IsValid() && std::find(out.begin(), out.end(), ep) == out.end()) {
        out.push_back(std::move(ep));
      }
    }
    return out;
  }
  std::unordered_set<net::AddrPort> seen;
  for (const std::string& text : texts) {
    const net::AddrPort ep = probeCandidate(text);
    if (ep.IsValid() && seen.insert(ep).second) out.push_back(ep);
  }
  return out;
}

size_t probeCandidateCount(std::span<const std::string> texts) {
  if (texts.size() > kShortEndpointList) return probeCandidateEndpoints(texts).size();
  // The fixed array can hold every candidate because the branch above sends longer lists
  // elsewhere.
  std::array<net::AddrPort, kShortEndpointList> seen;
  size_t n = 0;
  for (const std::string& text : texts) {
    net::AddrPort ep = probeCandidate(text);
    if (!ep.IsValid() || std::find(seen.begin(), seen.begin() + n, ep) != seen.begin() + n) {
      continue;
    }
    seen[n++] = std::move(ep);
  }
  return n;
}

bool isPublicEndpointAddr(const net::IPAddr& addr) {
  // Unmapped first, so a mapped global IPv4 address counts as public; private and mesh-range
  // addresses never do.
  const net::IPAddr a = addr.Unmap();
  return a.IsValid() && a.IsGlobalUnicast() && !a.IsPrivate() && !kMeshRange.Contains(a);
}

bool privateEndpointLikelyReachable(std::span<const net::IPAddr> own_private,
                                    const net::IPAddr& addr) {
  // The zone is dropped so a zone on either side does not break the subnet test.
  const net::IPAddr a = addr.Unmap().WithZone("");
  if (!a.IsPrivate()) return false;
  auto net = a.Prefix(a.Is4() ? 24 : 64);
  if (!net.ok()) return false;
  for (const net::IPAddr& own : own_private) {
    const net::IPAddr o = own.Unmap().WithZone("");
    // An own address of the other family never matches.
    if (o.Is4() == a.Is4() && net->Contains(o)) return true;
  }
  return false;
}

std::vector<std::string> preferSameNATPrivateEndpoints(std::span<const std::string> own,
                                                       std::span<const std::string> peer) {
  return sameNATOrder(own)(peer);
}

// Own endpoints are split into public addresses, kept as a set, and private ones, kept in order;
// invalid texts and addresses that are neither, such as loopback, are skipped.
sameNATOrder::sameNATOrder(std::span<const std::string> own) {
  for (const std::string& text : own) {
    const net::AddrPort ep = parseUnmapped(text);
    if (!ep.IsValid()) continue;
    if (isPublicEndpointAddr(ep.Addr())) {
      ownPublic_.insert(ep.Addr());
    } else if (ep.Addr().IsPrivate()) {
      ownPrivate_.push_back(ep.Addr());
    }
  }
}

std::vector<std::string> sameNATOrder::operator()(std::span<const std::string> peer) const {
  // Without an own public address no shared NAT can be seen, so the texts come back unchanged.
  if (ownPublic_.empty()) return {peer.begin(), peer.end()};
  std::vector<net::AddrPort> parsed;
  parsed.reserve(peer.size());
  bool shared = false;
  for (const std::string& text : peer) {
    // Every text gets a parsed slot, invalid ones too, so parsed[i] stays aligned with peer[i]
    // below.
    const net::AddrPort& ep = parsed.emplace_back(parseUnmapped(text));
    shared = shared ||
             (ep.IsValid() && isPublicEndpointAddr(ep.Addr()) && ownPublic_.contains(ep.Addr()));
  }
  // Only a peer behind one of our public addresses is reordered: its private endpoints in our
  // subnets move first, all others follow in their order.
  if (!shared) return {peer.begin(), peer.end()};
  std::vector<std::string> near, rest;
  for (size_t i = 0; i < peer.size(); ++i) {
    const net::AddrPort& ep = parsed[i];
    if (ep.IsValid() && privateEndpointLikelyReachable(ownPrivate_, ep.Addr())) {
      near.push_back(peer[i]);
    } else {
      rest.push_back(peer[i]);
    }
  }
  near.insert(near.end(), rest.begin(), rest.end());
  return near;
}

std::vector<std::string> preferCandidateEndpoint(std::span<const std::string> texts,
                                                 int64_t index) {
  const std::vector<net::AddrPort> candidates = probeCandidateEndpoints(texts);
  // Fewer than two candidates leave nothing to choose.
  if (candidates.size() < 2) return {texts.begin(), texts.end()};
  const auto n = static_cast<int64_t>(candidates.size());
  // Compared as values: two endpoints have the same text exactly when they are equal.
  const net::AddrPort& want = candidates[static_cast<size_t>(((index % n) + n) % n)];
  for (size_t i = 0; i < texts.size(); ++i) {
    // Only the first text that parses to the chosen candidate moves; a later duplicate stays in
    // place.
    if (parseUnmapped(texts[i]) == want) return moveToFront(texts, i);
  }
  return {texts.begin(), texts.end()};
}

net::AddrPort confirmedEndpoint(const magicsock::PeerPath* path) {
  if (path == nullptr) return {};
  magicsock::PathChoice choice = path->Current();
  // Only a direct path names an endpoint; any other kind yields an invalid one, which leaves the
  // order unchanged.
  if (choice.kind != magicsock::kPathDirect) return {};
  return std::move(choice.endpoint);
}

std::vector<std::string> preferConfirmedEndpoint(std::span<const std::string> texts,
                                                 const magicsock::PeerPath* path) {
  return preferConfirmedEndpoint(texts, confirmedEndpoint(path));
}

std::vector<std::string> preferConfirmedEndpoint(std::span<const std::string> texts,
                                                 const net::AddrPort& confirmed) {
  if (!confirmed.IsValid()) return {texts.begin(), texts.end()};
  // Matching is on text, so an entry written in another form than String gives, such as a mapped
  // address, is not moved.
  const std::string want = confirmed.String();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == want) return moveToFront(texts, i);
  }
  return {texts.begin(), texts.end()};
}

peerEndpoints peerEndpointsWith(magicsock::RelayBridge* bridge, bool force_relay, bool relayed,
                                const types::Node& node) {
  // The peer's key is allowed on the bridge whenever there is one, even when direct endpoints are
  // returned.
  if (bridge != nullptr) {
    bridge->Allow(node.Key);
    // A relay endpoint is used when forced, when the peer is already relayed or when it lists no
    // endpoints; if the bridge has none for it, the code falls through.
    if (force_relay || relayed || node.Endpoints.empty()) {
      auto ep = bridge->Endpoint(node.Key);
      if (ep.ok()) return {.endpoints = {ep->String()}, .via_relay = true};
    }
  }
  // A forced relay without a relay endpoint yields no endpoints rather than direct ones.
  if (force_relay) return {};
  return {.endpoints = node.Endpoints, .via_relay = false};
}

}  // namespace qv::daemon
