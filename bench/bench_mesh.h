// The map the daemon benchmarks hand a daemon: the daemon itself as the map's own node and n
// peers, each with a post-quantum session to it, two endpoints and a host prefix.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "bench/bench_folder.h"
#include "internal/daemon/daemon.h"
#include "internal/types/records.h"
#include "platform/base/bytes.h"
#include "test/support/daemon_fakes.h"
#include "test/support/daemon_mesh.h"

namespace qv::bench {

// Peers "n-000000" ... named "peer-<u>", mesh addresses 100.64.0.0 on, endpoints 198.x and 10.x
// by peer number. Every peer initiates with the same ML-DSA key (only the signatures differ),
// which keeps the setup to one key generation and n signatures. adjust may change a peer before
// its session is made.
inline types::Netmap MeshMapFor(daemon::Daemon& d, uint32_t n,
                                const std::function<void(uint32_t, types::Node&)>& adjust = {}) {
  const auto& keys = daemon::DaemonTestAccess::pqKeys(d);
  types::Netmap map;
  map.Version = 1;
  map.Self.ID = "n-self";
  map.Self.Name = "me";
  map.Self.User = "alice";
  map.Self.Key = d.PublicKey();
  const auto kem = keys->KEMPublicKey();
  const auto dsa = keys->MLDSAPublicKey();
  map.Self.PQKEMPublicKey.assign(kem.begin(), kem.end());
  map.Self.PQSigningPublicKey.assign(dsa.begin(), dsa.end());
  map.Self.MeshIPs = {"100.127.255.254"};
  map.Self.Role = "plain";
  const auto shared = testsupport::MakeMeshNode("n-0", "x", 1).pq;
  for (uint32_t u = 0; u < n; ++u) {
    char id[16];
    std::snprintf(id, sizeof id, "n-%06u", u);
    auto peer = testsupport::MakeMeshNodeSharingPQ(id, StrCat("peer-", u), u + 2, shared);
    peer.node.MeshIPs = {
        StrCat("100.", 64 + ((u >> 16) & 0x3f), ".", (u >> 8) & 0xff, ".", u & 0xff)};
    peer.node.Endpoints = {Quad(198, u) + ":41641", Quad(10, u) + ":41641"};
    peer.node.AllowedIPs = {peer.node.MeshIPs[0] + "/32"};
    if (adjust) adjust(u, peer.node);
    map.PQSessions.push_back(testsupport::MakeSession(peer, map.Self).session);
    map.Peers.push_back(std::move(peer.node));
  }
  return map;
}

}  // namespace qv::bench
