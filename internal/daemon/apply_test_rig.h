// A daemon under test for map application: a fake engine and kill switch on one call log, a
// fixed node ID, and maps built from mesh nodes whose post-quantum sessions with this daemon are
// real (each peer's ID sorts first, so the peer initiated and the daemon decapsulates).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/test_host.h"
#include "internal/netguard/enforcer.h"
#include "test/support/daemon_fakes.h"
#include "test/support/daemon_mesh.h"

namespace qv::daemon::applytest {

using testsupport::CallLog;
using testsupport::FakeEngine;
using testsupport::MeshNode;
using testsupport::RecordingEnforcer;
using testsupport::RecordingNAT;

// Sorts after every peer ID the tests use ("n-a" ...).
inline constexpr std::string_view kSelfID = "n-self";

// With the prober, path probes stay inside the fake; without it every map would send real disco
// pings to the peers' endpoints.
inline constexpr uint32_t kDefaultCaps = testsupport::kCapPeerStats | testsupport::kCapProber |
                                         testsupport::kCapExitHandshakeGate |
                                         testsupport::kCapInterfaceName;

struct Rig {
  daemontest::Host host;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<RecordingEnforcer> guard = std::make_shared<RecordingEnforcer>(log);
  std::unique_ptr<Daemon> d;
  types::Node self;  // this daemon as the maps list it
  // Sessions already made, so that rebuilding a map gives an identical one.
  std::map<std::string, testsupport::SignedSession> sessions;

  explicit Rig(const std::function<void(Config&)>& change = {}, uint32_t caps = kDefaultCaps,
               std::string self_id = std::string(kSelfID)) {
    engine = testsupport::NewFakeEngine(caps, log);
    host.state.WriteFile(kNodeIDFile, self_id);
    Config cfg = host.Base();
    cfg.Engine = engine;
    cfg.Enforcer = guard;
    cfg.RequirePQC = true;
    cfg.KillSwitch = true;
    if (change) change(cfg);
    auto made = New(cfg);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    if (!made.ok()) return;
    d = std::move(*made);
    self.ID = self_id;
    self.Name = "me";
    self.User = "alice";
    self.Key = d->PublicKey();
    const auto& keys = DaemonTestAccess::pqKeys(*d);
    const auto kem = keys->KEMPublicKey();
    const auto dsa = keys->MLDSAPublicKey();
    self.PQKEMPublicKey.assign(kem.begin(), kem.end());
    self.PQSigningPublicKey.assign(dsa.begin(), dsa.end());
    self.MeshIPs = {"100.64.9.9"};
    self.Role = std::string(types::kRolePlain);
    self.Endpoints = {"198.51.100.9:41641"};
    self.Online = true;
  }

  // The session peer made for this daemon, made once per peer ID.
  const testsupport::SignedSession& SessionOf(const MeshNode& peer) {
    auto it = sessions.find(peer.node.ID);
    if (it == sessions.end()) {
      EXPECT_LT(peer.node.ID, self.ID) << "the peer must initiate";
      it = sessions.emplace(peer.node.ID, testsupport::MakeSession(peer, self)).first;
    }
    return it->second;
  }

  // A map of these peers, each with its session.
  types::Netmap Map(uint64_t version, const std::vector<const MeshNode*>& peers) {
    types::Netmap m;
    m.Version = version;
    m.Self = self;
    for (const MeshNode* p : peers) {
      m.Peers.push_back(p->node);
      m.PQSessions.push_back(SessionOf(*p).session);
    }
    return m;
  }

  types::Netmap Committed() {
    auto lock = DaemonTestAccess::LockMu(*d);
    return DaemonTestAccess::lastNetmap(*d);
  }

  // The last configuration the engine was given.
  wgengine::Config LastConfig() const {
    auto all = engine->reconfigures();
    EXPECT_FALSE(all.empty());
    return all.empty() ? wgengine::Config{} : all.back();
  }

  // The engine peer with key in the last configuration, or null.
  static const wgengine::Peer* PeerIn(const wgengine::Config& cfg, const types::Key& key) {
    for (const wgengine::Peer& p : cfg.Peers) {
      if (p.PublicKey == key) return &p;
    }
    return nullptr;
  }

  // Sets the choice as the state directory would have given it at start.
  void Choose(std::string exit) {
    auto lock = DaemonTestAccess::LockMu(*d);
    DaemonTestAccess::exit(*d).preferredExit = std::move(exit);
  }

  // The exit's handshake is fresh in the next statistics read (the exit-readiness check's).
  void HandshakeNow(const types::Key& exit) {
    wgengine::PeerStatMap stats;
    stats[exit].LatestHandshake = host.clock.Now();
    engine->SetRequiresExitHandshake(true);
    engine->QueuePeerStats(stats);
  }
};

inline std::vector<std::string> Texts(const std::vector<net::IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

}  // namespace qv::daemon::applytest
