// Applying network maps: the version guard, what each peer's checks and role leave in the
// tunnel, the exit's full-tunnel extras, relays connected, refused and rotated, and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/daemon/apply_test_rig.h"
#include "internal/daemon/netmap_cache.h"
#include "internal/daemon/status/mesh.h"
#include "internal/routing/rules.h"
#include "internal/sign/signer.h"
#include "platform/crypto/ed25519.h"
#include "platform/macos/pf_rules.h"
#include "platform/pq/ml_dsa.h"
#include "test/fixtures/relay_server.h"

namespace qv::daemon {
namespace {

using applytest::Rig;
using applytest::Texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeEngine;
using testsupport::MakeMeshNode;
using testsupport::MeshNode;
using testsupport::RecordingNAT;

// Bounds a call that could deadlock, so a fault fails the test instead of hanging it.
template <typename F>
auto WithWatchdog(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // std::async with launch::async starts f on its own thread at once, so wait_for can time out
  // while f is still blocked; the expectation records the failure, and get returns f's result or
  // rethrows what f threw.
  auto fut = std::async(std::launch::async, std::move(f));
  EXPECT_EQ(fut.wait_for(limit), std::future_status::ready) << "no answer within the watchdog";
  return fut.get();
}

// Each case starts from a rig that has committed version 5 and then applies a second map. A lower
// version is refused whatever its content. The same version is accepted only when the map is
// equal. A higher version is accepted.
TEST(ApplyNetmap, VersionGuard) {
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  const struct {
    const char* name;
    uint64_t next_version;
    bool change;  // a different map (an extra endpoint) under that version
    std::string want_error;
  } cases[] = {
      {"lower version", 4, false, "netmap version rollback rejected: got 4 after 5"},
      {"lower and different", 1, true, "netmap version rollback rejected: got 1 after 5"},
      {"same version, different map", 5, true,
       "different netmaps claim the same version: version 5"},
      {"same version, same map", 5, false, ""},
      {"higher version", 6, true, ""},
  };
  // A fresh rig per case keeps reconfigure counts, log lines and committed maps from one case out
  // of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const types::Netmap first = rig.Map(5, {&a});
    ASSERT_TRUE(rig.d->applyNetmap(first).ok());
    const auto status_before = rig.d->Status();
    // Taken after the first apply, so the checks below count only what the second apply did.
    const size_t configs_before = rig.engine->reconfigures().size();

    types::Netmap next = first;
    next.Version = c.next_version;
    // One more endpoint on the existing peer makes the map differ while its peer and session stay
    // valid.
    if (c.change) next.Peers[0].Endpoints.push_back("203.0.113.5:41641");
    Error err = rig.d->applyNetmap(next);
    if (c.want_error.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      // Accepted cases, including the identical same-version map, reconfigure the engine exactly
      // once more and commit the new map.
      EXPECT_EQ(rig.engine->reconfigures().size(), configs_before + 1);
      EXPECT_EQ(rig.Committed(), next);
      continue;
    }
    EXPECT_EQ(err.message(), c.want_error);
    // A refused map must leave the engine, the committed map and the status exactly as they were.
    EXPECT_EQ(rig.engine->reconfigures().size(), configs_before) << "nothing may change";
    EXPECT_EQ(rig.Committed(), first);
    EXPECT_EQ(rig.d->Status(), status_before);
    // Only rollbacks write this line. The same-version conflict expects none of these lines and
    // reports through the returned error.
    const auto rollbacks = rig.host.Lines("netmap version rollback rejected; keeping");
    // Versions 4 and 1 are below the applied 5. Both version-5 cases fall to the else branch.
    if (c.next_version < 5) {
      ASSERT_EQ(rollbacks.size(), 1u);
      EXPECT_THAT(rollbacks[0], HasSubstr("level=ERROR"));
      // Both versions appear in the log; for the first case it reads "version=4 appliedVersion=5".
      EXPECT_THAT(rollbacks[0], HasSubstr(StrCat("version=", c.next_version, " appliedVersion=5")));
    } else {
      EXPECT_TRUE(rollbacks.empty());
    }
  }
}

// Applying one map twice must produce equal engine configs. Each peer's preshared key comes from
// that peer's post-quantum session and is non-zero.
TEST(ApplyNetmap, IdenticalReapplicationGivesTheSameConfiguration) {
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  const MeshNode b = MakeMeshNode("n-b", "beta", 2);
  Rig rig;
  const types::Netmap m = rig.Map(3, {&a, &b});
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  const auto configs = rig.engine->reconfigures();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0], configs[1]);
  ASSERT_EQ(configs[1].Peers.size(), 2u);
  // Engine peers are expected in map order: a first, then b.
  EXPECT_EQ(configs[1].Peers[0].PresharedKey, rig.SessionOf(a).psk);
  EXPECT_EQ(configs[1].Peers[1].PresharedKey, rig.SessionOf(b).psk);
  EXPECT_FALSE(configs[1].Peers[0].PresharedKey.IsZero());
}

// Authority keys for the signature rows.
struct Authority {
  // The Ed25519 seed from which sign::Sign derives the signing key; the daemon gets the matching
  // public key through Ed25519PublicFromSeed.
  std::array<uint8_t, 32> ed_seed{};
  // The ML-DSA-65 pair: sk signs the PQ rows and pk becomes cfg.VerifyPQKey.
  pq::MlDsa65KeyPair dsa;

  Authority() {
    // Fixed seed bytes, so every run builds the same authority keys.
    for (size_t i = 0; i < ed_seed.size(); ++i) ed_seed[i] = static_cast<uint8_t>(i + 7);
    std::array<uint8_t, 32> dsa_seed{};
    dsa_seed.fill(0x5a);
    // The ML-DSA pair is derived from a fixed seed as well, so its keys match across runs.
    auto kp = pq::MlDsa65KeyPairFromSeed(dsa_seed);
    EXPECT_TRUE(kp.ok());
    dsa = std::move(*kp);
  }
  // Sig covers the node record. RouteSig is made separately and only when routes is true, so a
  // case can pass a valid record signature with no route signature.
  void SignEd(types::Node& n, bool routes) const {
    auto s = sign::Sign(ed_seed, n);
    ASSERT_TRUE(s.ok());
    n.Sig.assign(s->begin(), s->end());
    if (routes) {
      auto r = sign::SignRoutes(ed_seed, n);
      ASSERT_TRUE(r.ok());
      n.RouteSig.assign(r->begin(), r->end());
    }
  }
  // The ML-DSA counterpart of SignEd: PQSig covers the record and PQRouteSig covers the routes
  // only when routes is true.
  void SignPQ(types::Node& n, bool routes) const {
    auto s = sign::SignPQ(dsa.sk.view(), n);
    ASSERT_TRUE(s.ok());
    n.PQSig.assign(s->begin(), s->end());
    if (routes) {
      auto r = sign::SignRoutesPQ(dsa.sk.view(), n);
      ASSERT_TRUE(r.ok());
      n.PQRouteSig.assign(r->begin(), r->end());
    }
  }
};

// Each case builds one peer, alpha, and lets make alter its record or its session. It applies a
// version-7 map, then checks one of two outcomes. Either the peer is dropped with a single
// warning, or the engine peer keeps exactly the allowed list in that order.
TEST(ApplyNetmap, WhatEachPeerKeeps) {
  const Authority authority;
  // Chooses which verify key the daemon is configured with: none, the Ed25519 public key, or the
  // ML-DSA public key.
  enum class Keys { kNone, kEd25519, kMLDSA };
  const struct {
    const char* name;
    Keys keys = Keys::kNone;
    bool accept_routes = false;
    std::string choice;  // the exit choice
    std::function<void(types::Node&, types::PQSession&, const Authority&)> make;
    std::string drop;                    // the warning, empty when it is configured
    std::vector<std::string> allowed{};  // what the engine peer keeps
  } cases[] = {
      {"plain peer loses a default route",
       Keys::kNone,
       false,
       "",
       [](types::Node& n, types::PQSession&, const Authority&) {
         n.AllowedIPs = {"100.64.0.2/32", "0.0.0.0/0", "10.1.0.0/16"};
       },
       "",
       {"100.64.0.2/32", "10.1.0.0/16"}},
      {"no session", Keys::kNone, false, "",
       [](types::Node&, types::PQSession& s, const Authority&) { s.InitiatorID = "n-z"; },
       "dropping peer: post-quantum session missing or invalid"},
      {"session signature broken", Keys::kNone, false, "",
       [](types::Node&, types::PQSession& s, const Authority&) { s.Signature[100] ^= 1; },
       "dropping peer: post-quantum session missing or invalid"},
      {"ciphertext one byte short", Keys::kNone, false, "",
       [](types::Node&, types::PQSession& s, const Authority&) { s.Ciphertext.pop_back(); },
       "dropping peer: post-quantum session missing or invalid"},
      {"unsigned under an authority key", Keys::kEd25519, false, "",
       [](types::Node&, types::PQSession&, const Authority&) {},
       "dropping peer: bad authority or route signature"},
      {"routes unsigned: own host route only",
       Keys::kEd25519,
       false,
       "",
       [](types::Node& n, types::PQSession&, const Authority& au) {
         n.AllowedIPs = {"10.1.0.0/16", "100.64.0.2/32", "100.64.0.3/32"};
         au.SignEd(n, false);
       },
       "",
       {"100.64.0.2/32"}},
      {"routes unsigned: a selected exit keeps its defaults",
       Keys::kEd25519,
       false,
       "alpha",
       [](types::Node& n, types::PQSession&, const Authority& au) {
         n.Role = "exit";
         n.AllowedIPs = {"0.0.0.0/0", "10.1.0.0/16", "100.64.0.2/32", "::/0"};
         au.SignEd(n, false);
       },
       "",
       {"100.64.0.2/32", "0.0.0.0/0", "::/0"}},
      {"routes signed",
       Keys::kEd25519,
       false,
       "",
       [](types::Node& n, types::PQSession&, const Authority& au) {
         n.AllowedIPs = {"10.1.0.0/16", "100.64.0.2/32"};
         au.SignEd(n, true);
       },
       "",
       {"10.1.0.0/16", "100.64.0.2/32"}},
      {"route signature over other routes", Keys::kEd25519, false, "",
       [](types::Node& n, types::PQSession&, const Authority& au) {
         n.AllowedIPs = {"100.64.0.2/32"};
         au.SignEd(n, true);
         n.AllowedIPs.push_back("10.0.0.0/8");
       },
       "dropping peer: bad authority or route signature"},
      {"ML-DSA signatures both good",
       Keys::kMLDSA,
       false,
       "",
       [](types::Node& n, types::PQSession&, const Authority& au) {
         n.AllowedIPs = {"10.1.0.0/16", "100.64.0.2/32"};
         // With an ML-DSA verify key, both ML-DSA signatures are present, so both routes are kept.
         au.SignPQ(n, true);
       },
       "",
       {"10.1.0.0/16", "100.64.0.2/32"}},
      {"ML-DSA route signature missing", Keys::kMLDSA, false, "",
       [](types::Node& n, types::PQSession&, const Authority& au) { au.SignPQ(n, false); },
       "dropping peer: bad ML-DSA authority or route signature"},
      {"subnet router without accept-routes",
       Keys::kNone,
       false,
       "",
       [](types::Node& n, types::PQSession&, const Authority&) {
         // Without accept-routes, a subnet router's subnet is not taken, so only its host route
         // stays.
         n.Role = "subnet-router";
         n.AllowedIPs = {"100.64.0.2/32", "10.1.0.0/16"};
       },
       "",
       {"100.64.0.2/32"}},
      {"subnet router with accept-routes, still no default",
       Keys::kNone,
       true,
       "",
       [](types::Node& n, types::PQSession&, const Authority&) {
         n.Role = "subnet-router";
         n.AllowedIPs = {"100.64.0.2/32", "10.1.0.0/16", "::/0"};
       },
       "",
       {"100.64.0.2/32", "10.1.0.0/16"}},
      {"exit nobody chose",
       Keys::kNone,
       false,
       "",
       [](types::Node& n, types::PQSession&, const Authority&) {
         // An exit that was not chosen is treated like any peer and loses its default route.
         n.Role = "exit";
         n.AllowedIPs = {"0.0.0.0/0", "100.64.0.2/32"};
       },
       "",
       {"100.64.0.2/32"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback edits the daemon Config, here setting accept-routes and the verify key that the
    // case asks for.
    Rig rig([&](Config& cfg) {
      cfg.AcceptRoutes = c.accept_routes;
      if (c.keys == Keys::kEd25519)
        cfg.VerifyKey = crypto::Ed25519PublicFromSeed(authority.ed_seed);
      if (c.keys == Keys::kMLDSA) cfg.VerifyPQKey = authority.dsa.pk;
    });
    // Most cases pass an empty choice. Only the selected-exit case chooses "alpha".
    rig.Choose(c.choice);
    MeshNode a = MakeMeshNode("n-a", "alpha", 1);
    a.node.MeshIPs = {"100.64.0.2"};
    // The session is made before the record changes: it covers the keys, not the routes.
    types::PQSession session = rig.SessionOf(a).session;
    // make changes both the record and the session copy, after the session was taken from the
    // unmodified record.
    c.make(a.node, session, authority);
    types::Netmap m;
    m.Version = 7;
    m.Self = rig.self;
    m.Peers = {a.node};
    m.PQSessions = {session};

    ASSERT_TRUE(rig.d->applyNetmap(m).ok());
    const wgengine::Config cfg = rig.LastConfig();
    const wgengine::Peer* p = Rig::PeerIn(cfg, a.node.Key);
    const auto warnings = rig.host.Lines("dropping peer");
    // A dropped peer has no engine entry and gets exactly one WARN line, carrying the message, its
    // name and its short key.
    if (!c.drop.empty()) {
      EXPECT_EQ(p, nullptr);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], HasSubstr("level=WARN msg=\"" + c.drop + "\""));
      EXPECT_THAT(warnings[0], HasSubstr("name=alpha key=" + a.node.Key.ShortString()));
      // Kept in again at the next application's warning, not remembered silently.
      ASSERT_TRUE(rig.d->applyNetmap(m).ok());
      EXPECT_EQ(rig.host.Lines("dropping peer").size(), 2u);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(warnings.empty());
      EXPECT_EQ(Texts(p->AllowedIPs), c.allowed);
      // A kept peer gets the preshared key of its session and a keepalive of 5.
      EXPECT_EQ(p->PresharedKey, rig.SessionOf(a).psk);
      EXPECT_EQ(p->Keepalive, 5);
    }
    // Listed and named whether configured or not.
    const auto status = rig.d->Status();
    ASSERT_EQ(status.Peers.size(), 1u);
    EXPECT_EQ(status.Peers[0].Name, "alpha");
    // The path type reads "exit" only when a choice was made, and "-" otherwise.
    EXPECT_EQ(status.Peers[0].PathType, c.choice.empty() ? "-" : "exit");
    // The DNS zone still holds alpha's name even when the peer was dropped from the tunnel.
    const auto& zone = DaemonTestAccess::zone(*rig.d);
    EXPECT_TRUE(zone->Has(zone->FQDN("alpha", "alice")));
  }
}

// A map's hostile shapes are filtered, never crash, and leave one configured peer per key.
TEST(ApplyNetmap, RepeatedOwnOrMissingKeysAreDropped) {
  // Three extra records reuse a's key, carry the daemon's own key, or carry a zero key. All three
  // are dropped with the same warning, so only a is configured. The status still lists all four
  // records.
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  Rig rig;
  types::Netmap m = rig.Map(2, {&a});
  types::Node again = a.node;
  again.Name = "alpha-again";
  // The repeated key also claims a default route, which must not slip into the tunnel under a's
  // key.
  again.AllowedIPs = {"0.0.0.0/0"};
  types::Node mine = a.node;
  mine.Key = rig.self.Key;
  types::Node none = a.node;
  none.Key = types::Key();
  m.Peers.push_back(again);
  m.Peers.push_back(mine);
  m.Peers.push_back(none);
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  const wgengine::Config cfg = rig.LastConfig();
  ASSERT_EQ(cfg.Peers.size(), 1u);
  EXPECT_EQ(cfg.Peers[0].PublicKey, a.node.Key);
  EXPECT_EQ(rig.host.Lines("dropping peer: node key missing, repeated").size(), 3u);
  EXPECT_EQ(rig.d->Status().Peers.size(), 4u);
}

routing::Engine SplitRules() {
  auto e = routing::Parse(R"({"rules": [
      {"cidrs": ["192.0.2.0/24"], "action": "direct"},
      {"cidrs": ["203.0.113.0/24"], "action": "block"}]})");
  EXPECT_TRUE(e.ok());
  return std::move(*e);
}

// While the chosen exit has no handshake, it carries only its host route and the engine config has
// no direct routes, block routes, physical endpoints or kill switch. After a handshake, a
// re-application adds all of them.
TEST(ApplyNetmap, ExitCarriesTheDefaultRoutesOnlyOnceReady) {
  const struct {
    const char* name;
    std::vector<std::string> defaults;
    std::vector<std::string> want_block;  // once ready
  } cases[] = {
      {"IPv4 default only: IPv6 blocked", {"0.0.0.0/0"}, {"203.0.113.0/24", "::/1", "8000::/1"}},
      {"both families", {"0.0.0.0/0", "::/0"}, {"203.0.113.0/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([](Config& cfg) {
      cfg.SplitTunnel = std::make_shared<const routing::Engine>(SplitRules());
    });
    MeshNode gw = MakeMeshNode("n-g", "gw", 3);
    gw.node.Role = "exit";
    gw.node.Endpoints = {"198.51.100.7:41641"};
    gw.node.AllowedIPs = c.defaults;
    gw.node.AllowedIPs.push_back("100.64.0.4/32");
    rig.Choose("gw");
    // The engine is told to require a handshake with the exit before the full tunnel is built.
    rig.engine->SetRequiresExitHandshake(true);
    const types::Netmap m = rig.Map(4, {&gw});

    ASSERT_TRUE(rig.d->applyNetmap(m).ok());
    wgengine::Config cfg = rig.LastConfig();
    EXPECT_EQ(Texts(Rig::PeerIn(cfg, gw.node.Key)->AllowedIPs),
              std::vector<std::string>{"100.64.0.4/32"});
    // Before the handshake, none of the full-tunnel extras are in the engine config.
    EXPECT_TRUE(cfg.DirectRoutes.empty());
    EXPECT_TRUE(cfg.BlockRoutes.empty());
    EXPECT_TRUE(cfg.PhysicalEndpoints.empty());
    EXPECT_FALSE(cfg.KillSwitch);
    auto st = rig.d->Status();
    EXPECT_EQ(st.SelectedExit, "gw");
    EXPECT_EQ(st.ActiveExit, "");
    EXPECT_TRUE(st.KillSwitch) << "armed as soon as an exit is selected";

    // Re-applying the same version-4 map is accepted because it is identical, and it now sees the
    // handshake.
    rig.HandshakeNow(gw.node.Key);
    ASSERT_TRUE(rig.d->applyNetmap(m).ok());
    cfg = rig.LastConfig();
    std::vector<std::string> want_allowed = c.defaults;
    want_allowed.push_back("100.64.0.4/32");
    EXPECT_EQ(Texts(Rig::PeerIn(cfg, gw.node.Key)->AllowedIPs), want_allowed);
    EXPECT_EQ(Texts(cfg.DirectRoutes), std::vector<std::string>{"192.0.2.0/24"});
    EXPECT_EQ(Texts(cfg.BlockRoutes), c.want_block);
    // The exit's endpoint host, without its port, becomes the physical endpoint.
    EXPECT_THAT(cfg.PhysicalEndpoints, ElementsAre(net::IPAddr::MustParse("198.51.100.7")));
    EXPECT_TRUE(cfg.KillSwitch);
    st = rig.d->Status();
    EXPECT_EQ(st.ActiveExit, "gw");
    EXPECT_EQ(st.Peers[0].PathType, "exit");
  }
}

// This test has three parts: a nameless exit chosen by address, a nameless exit with no choice,
// and two exits that share one name.
TEST(ApplyNetmap, ExitSelection) {
  // A nameless exit chosen by its address is selected: the kill switch arms although the
  // status has no name to show.
  {
    Rig rig;
    // The empty name leaves the mesh address as the only way to pick this exit.
    MeshNode gw = MakeMeshNode("n-g", "", 3);
    gw.node.Role = "exit";
    gw.node.MeshIPs = {"100.64.0.4"};
    rig.Choose("100.64.0.4");
    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(2, {&gw})).ok());
    EXPECT_TRUE(rig.guard->Current().Enabled);
    EXPECT_TRUE(rig.d->Status().KillSwitch);
    // The exit state is read while holding the daemon's mutex.
    auto lock = DaemonTestAccess::LockMu(*rig.d);
    EXPECT_EQ(DaemonTestAccess::exit(*rig.d).exitPeerKey, gw.node.Key);
  }
  // With no exit chosen, a nameless exit is not taken for the choice: nothing is armed and its
  // default routes go.
  {
    Rig rig;
    MeshNode gw = MakeMeshNode("n-g", "", 3);
    gw.node.Role = "exit";
    gw.node.AllowedIPs = {"0.0.0.0/0"};
    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(2, {&gw})).ok());
    EXPECT_FALSE(rig.guard->Current().Enabled);
    EXPECT_TRUE(Rig::PeerIn(rig.LastConfig(), gw.node.Key)->AllowedIPs.empty());
    // An empty exit name is rejected by SetExit.
    EXPECT_FALSE(rig.d->SetExit("").ok());
    auto lock = DaemonTestAccess::LockMu(*rig.d);
    EXPECT_TRUE(DaemonTestAccess::exit(*rig.d).exitPeerKey.IsZero());
  }
  // Of two exits with the chosen name, one that fails its checks is never selected; of two
  // that pass, the last one carries the default routes and the other loses them.
  const struct {
    const char* name;
    bool first_dropped;
  } cases[] = {{"first dropped", true}, {"both pass", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    MeshNode g1 = MakeMeshNode("n-g1", "gw", 3);
    MeshNode g2 = MakeMeshNode("n-g2", "gw", 4);
    for (MeshNode* g : {&g1, &g2}) {
      g->node.Role = "exit";
      g->node.AllowedIPs = {"0.0.0.0/0"};
    }
    types::Netmap m = rig.Map(2, {&g1, &g2});
    // Breaks the first session, which the test expects to be g1's, so g1 fails its checks.
    if (c.first_dropped) m.PQSessions[0].Signature[0] ^= 1;
    ASSERT_TRUE(rig.d->applyNetmap(m).ok());
    // Selecting the exit after the map is committed reconfigures with the selection.
    ASSERT_TRUE(rig.d->SetExit("gw").ok());
    const wgengine::Config cfg = rig.LastConfig();
    // g2, the last exit with the name, carries the default in both cases.
    EXPECT_EQ(Texts(Rig::PeerIn(cfg, g2.node.Key)->AllowedIPs),
              std::vector<std::string>{"0.0.0.0/0"});
    if (!c.first_dropped) {
      EXPECT_TRUE(Rig::PeerIn(cfg, g1.node.Key)->AllowedIPs.empty());
    } else {
      EXPECT_EQ(Rig::PeerIn(cfg, g1.node.Key), nullptr);
    }
    auto lock = DaemonTestAccess::LockMu(*rig.d);
    EXPECT_EQ(DaemonTestAccess::exit(*rig.d).exitPeerKey, g2.node.Key);
  }
}

// The chosen exit leaving the map, for whatever reason, never disarms the switch: traffic stops
// instead of going out directly, and the exit is selected again once it is back.
TEST(ApplyNetmap, TheSwitchStaysArmedWhileTheChosenExitIsMissing) {
  const Authority authority;
  const struct {
    const char* name;
    std::function<void(types::Netmap&)> trigger;
  } cases[] = {
      {"exit left the map", [](types::Netmap& m) { m.Peers.erase(m.Peers.begin()); }},
      {"coordinator with no peers",
       [](types::Netmap& m) {
         m.Peers.clear();
         m.PQSessions.clear();
       }},
      {"exit's session missing",
       [](types::Netmap& m) { m.PQSessions.erase(m.PQSessions.begin()); }},
      {"exit's session mis-signed", [](types::Netmap& m) { m.PQSessions[0].Signature[0] ^= 1; }},
      {"exit's role plain", [](types::Netmap& m) { m.Peers[0].Role = "plain"; }},
      {"exit's record changed after signing",
       [](types::Netmap& m) { m.Peers[0].AllowedIPs.push_back("10.9.0.0/16"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Ed25519 verify key makes record signatures checked, which the "changed after signing"
    // case relies on.
    Rig rig([&](Config& cfg) { cfg.VerifyKey = crypto::Ed25519PublicFromSeed(authority.ed_seed); });
    MeshNode gw = MakeMeshNode("n-g", "gw", 3);
    MeshNode other = MakeMeshNode("n-o", "other", 4);
    gw.node.Role = "exit";
    gw.node.AllowedIPs = {"0.0.0.0/0", "::/0"};
    gw.node.Endpoints = {"198.51.100.7:41641"};
    other.node.Endpoints = {"198.51.100.8:41641"};
    // gw's record and routes are signed. Other's record is signed without routes, so it keeps only
    // its host route.
    authority.SignEd(gw.node, true);
    authority.SignEd(other.node, false);
    rig.Choose("gw");

    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(2, {&gw, &other})).ok());
    ASSERT_EQ(rig.d->Status().SelectedExit, "gw");
    ASSERT_TRUE(rig.guard->Current().Enabled);

    // The version-3 map is a valid map that trigger then breaks, in the way the case names.
    types::Netmap broken = rig.Map(3, {&gw, &other});
    c.trigger(broken);
    ASSERT_TRUE(rig.d->applyNetmap(broken).ok());
    const netguard::Policy p = rig.guard->Current();
    EXPECT_TRUE(p.Enabled);
    // The enforcer was neither disabled nor cleared, so the policy stayed in force across the
    // broken map.
    EXPECT_THAT(rig.log->Entries(), ::testing::Not(::testing::Contains("enforcer.Apply disabled")));
    EXPECT_EQ(rig.guard->clears(), 0);
    const Status st = rig.d->Status();
    EXPECT_TRUE(st.KillSwitch);
    // While missing, the exit is neither selected nor active, yet the status still reports the
    // kill switch.
    EXPECT_EQ(st.SelectedExit, "");
    EXPECT_EQ(st.ActiveExit, "");
    // No peer keeps a /0 prefix, so no default route remains in the tunnel.
    for (const wgengine::Peer& peer : rig.LastConfig().Peers) {
      for (const net::IPPrefix& prefix : peer.AllowedIPs) EXPECT_NE(prefix.Bits(), 0);
    }
    // The remaining peer's endpoint stays allowed, so the mesh keeps working behind the switch.
    if (!broken.Peers.empty()) {
      EXPECT_THAT(p.TunnelEndpoints,
                  ::testing::Contains(net::AddrPort::MustParse("198.51.100.8:41641")));
    }

    // A valid version-4 map brings the exit back, and it is selected again.
    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(4, {&gw, &other})).ok());
    EXPECT_EQ(rig.d->Status().SelectedExit, "gw");
    EXPECT_TRUE(rig.d->Status().KillSwitch);
  }

  // Only the user disarms it: internet fallback on, or no exit chosen.
  Rig rig;
  MeshNode gw = MakeMeshNode("n-g", "gw", 3);
  gw.node.Role = "exit";
  rig.Choose("gw");
  // A map with no peers still arms the guard, because gw is the choice.
  ASSERT_TRUE(rig.d->applyNetmap(rig.Map(2, {})).ok());
  EXPECT_TRUE(rig.guard->Current().Enabled);
  // Fallback on disarms and fallback off re-arms. Clearing the exit disarms again.
  ASSERT_TRUE(rig.d->SetInternetFallback(true).ok());
  EXPECT_FALSE(rig.guard->Current().Enabled);
  EXPECT_FALSE(rig.d->Status().KillSwitch);
  ASSERT_TRUE(rig.d->SetInternetFallback(false).ok());
  EXPECT_TRUE(rig.guard->Current().Enabled);
  ASSERT_TRUE(rig.d->ClearExit().ok());
  EXPECT_FALSE(rig.guard->Current().Enabled);
  EXPECT_FALSE(rig.d->Status().KillSwitch);
}

// An advertised endpoint pf cannot name (a zone, port 0) is left out of the policy with a warning
// naming the peer, instead of failing the load and disarming the switch for everyone.
TEST(ApplyNetmap, EndpointsPfCannotExpressAreLeftOut) {
  Rig rig;
  MeshNode gw = MakeMeshNode("n-g", "gw", 3);
  MeshNode odd = MakeMeshNode("n-o", "odd", 4);
  gw.node.Role = "exit";
  gw.node.Endpoints = {"198.51.100.7:41641"};
  // Odd advertises a zone-scoped link-local address, a port-0 address and one ordinary endpoint.
  // Only the last can be expressed.
  odd.node.Endpoints = {"[fe80::1%en0]:41641", "192.0.2.1:0", "198.51.100.8:41641"};
  rig.Choose("gw");
  const types::Netmap m = rig.Map(2, {&gw, &odd});
  // Applied twice, to show the warnings are not repeated by a second application of the same set.
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(rig.d->applyNetmap(m).ok());

  const netguard::Policy p = rig.guard->Current();
  ASSERT_TRUE(p.Enabled);
  EXPECT_THAT(p.TunnelEndpoints,
              ::testing::UnorderedElementsAre(net::AddrPort::MustParse("198.51.100.7:41641"),
                                              net::AddrPort::MustParse("198.51.100.8:41641")));
  // The rendered pf rules must compile with no bad line.
  EXPECT_EQ(macos::CompilePf(netguard::RenderPF(p)).bad_line, 0);
  const auto warned = rig.host.Lines("cannot express");
  // Two warnings, one for each inexpressible endpoint. Both name the peer.
  ASSERT_EQ(warned.size(), 2u) << "once per advertised set, not per application";
  EXPECT_THAT(warned[0], HasSubstr("name=odd"));
  EXPECT_THAT(warned[0], HasSubstr("endpoint=[fe80::1%en0]:41641"));
  EXPECT_THAT(warned[1], HasSubstr("endpoint=192.0.2.1:0"));
}

// A re-application that waited behind a newer map applies that newer map, never the one it saw
// before it got the apply lock.
TEST(ApplyNetmap, AReapplicationRacingAnApplicationTakesTheNewestMap) {
  Rig rig;
  MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  ASSERT_TRUE(rig.d->applyNetmap(rig.Map(4, {&a})).ok());
  std::thread racer;
  std::atomic<bool> started{false};
  // The observer fires at the start of the version-7 reconfigure. The exchange lets only the first
  // start spawn the racer, so the racer's own reconfigure does nothing here.
  rig.engine->SetReconfigureObserver([&](const wgengine::Config&, FakeEngine::Phase phase) {
    if (phase != FakeEngine::Phase::kStart || started.exchange(true)) return;
    // The relay pass asks for a re-application while version 7 is being applied.
    racer = std::thread([&] { rig.d->reapplyNetmap(); });
    // The sleep gives the racer time to call reapplyNetmap and wait on the apply lock, while
    // version 7 is still being applied.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  ASSERT_TRUE(rig.d->applyNetmap(rig.Map(7, {&a})).ok());
  racer.join();
  EXPECT_THAT(rig.host.Lines("level=ERROR"), ::testing::IsEmpty());
  EXPECT_EQ(rig.Committed().Version, 7u);
  // The racer's re-application reconfigures with the committed version 7, not the version 4 it
  // could have seen before waiting.
  EXPECT_EQ(rig.engine->reconfigures().size(), 3u) << "4, 7, then 7 again";
}

TEST(ApplyNetmap, KillSwitchOptionOffNeverCallsTheEnforcer) {
  // With the kill-switch option off, the guard is neither applied nor queried, even through
  // SetExit and ClearExit.
  Rig rig([](Config& cfg) { cfg.KillSwitch = false; });
  MeshNode gw = MakeMeshNode("n-g", "gw", 3);
  gw.node.Role = "exit";
  gw.node.AllowedIPs = {"0.0.0.0/0"};
  ASSERT_TRUE(rig.d->applyNetmap(rig.Map(2, {&gw})).ok());
  ASSERT_TRUE(rig.d->SetExit("gw").ok());
  ASSERT_TRUE(rig.d->ClearExit().ok());
  EXPECT_TRUE(rig.guard->applied().empty());
  EXPECT_EQ(rig.guard->currents(), 0);
  EXPECT_FALSE(rig.d->Status().KillSwitch);
}

TEST(ApplyNetmap, NATFollowsTheOwnNodesExitRole) {
  const struct {
    const char* role;
    bool capability;
    // NAT is expected for a plain node with the exit capability and for the exit role. It is not
    // expected for a plain node or a subnet router without that capability.
    bool nat;
  } cases[] = {{"plain", true, true},
               {"exit", false, true},
               {"plain", false, false},
               {"subnet-router", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + (c.capability ? " with exit capability" : ""));
    Rig rig;
    // The recording NAT replaces the daemon's exitNAT under its NAT lock. The raw pointer n keeps
    // access to its counters after the move.
    auto nat = std::make_unique<RecordingNAT>(rig.log);
    RecordingNAT* n = nat.get();
    rig.engine->SetInterfaceName("utun7");
    {
      auto lock = DaemonTestAccess::LockNAT(*rig.d);
      DaemonTestAccess::exitNAT(*rig.d) = std::move(nat);
    }
    rig.self.Role = c.role;
    rig.self.Capabilities.Exit = c.capability;
    // The first enable fails, so map 1 logs one failure and map 2 tries again. That gives 2
    // enables when NAT applies.
    n->FailNextEnable(1, Error::New("pfctl: busy"));
    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(1, {})).ok());
    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(2, {})).ok());
    // A failed setup is tried again by the next map, a working one is left alone.
    EXPECT_EQ(n->enables(), c.nat ? 2 : 0);
    EXPECT_EQ(rig.host.Lines("exit NAT setup failed").size(), c.nat ? 1u : 0u);
    if (c.nat) {
      EXPECT_EQ(n->lastInterface(), "utun7");
    }
    // Map 3 finds NAT working and does not enable it again.
    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(3, {})).ok());
    EXPECT_EQ(n->enables(), c.nat ? 2 : 0);
    // Dropping the exit role and the capability makes map 4 disable NAT once.
    rig.self.Role = "plain";
    rig.self.Capabilities.Exit = false;
    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(4, {})).ok());
    EXPECT_EQ(n->disables(), c.nat ? 1 : 0);
  }
}

// The cache is written only when the version grew. After version 3 is applied and flushed, it is
// read back with the coordinator URL, the role and DaemonTestAccess::priv. Once the file is
// removed, re-applying version 3 writes nothing.
TEST(ApplyNetmap, LastKnownGoodOnlyWhenTheVersionGrew) {
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  Rig rig;
  const types::Netmap m = rig.Map(3, {&a});
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  rig.d->flushCachedNetmap();
  auto cached = loadCachedNetmap(rig.host.state.path(), "https://coord.example.test", "plain",
                                 DaemonTestAccess::priv(*rig.d));
  ASSERT_TRUE(cached.ok()) << cached.error().message();
  EXPECT_EQ(*cached, m);
  std::filesystem::remove(rig.host.state.File(kNetmapCacheFile));
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  rig.d->flushCachedNetmap();
  EXPECT_FALSE(std::filesystem::exists(rig.host.state.File(kNetmapCacheFile)));
}

TEST(ApplyNetmap, RefusedOnceStopping) {
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  Rig rig;
  {
    // The stopping flag is set under the apply lock that applyNetmap takes.
    auto lock = DaemonTestAccess::LockApply(*rig.d);
    DaemonTestAccess::stopping(*rig.d) = true;
  }
  // A stopping daemon refuses the map, does not reconfigure, and keeps committed version 0.
  EXPECT_EQ(rig.d->applyNetmap(rig.Map(1, {&a})).message(), "daemon stopping");
  EXPECT_TRUE(rig.engine->reconfigures().empty());
  EXPECT_EQ(rig.Committed().Version, 0u);
}

// Relays: the map's list in effect, the bridge and rotation.
struct Relays {
  // Two relay servers on loopback ports picked by the system, so a map can list one and then the
  // other.
  std::unique_ptr<fixtures::RelayServer> a, b;
  Relays() {
    auto ra = fixtures::RelayServer::Start("127.0.0.1:0", {});
    auto rb = fixtures::RelayServer::Start("127.0.0.1:0", {});
    EXPECT_TRUE(ra.ok() && rb.ok());
    a = std::move(*ra);
    b = std::move(*rb);
  }
};

// Stores the run context under the daemon's mutex. NoRelayBeforeRun shows that no relay is
// connected while no run context is stored.
void StartRun(Rig& rig, const Context& ctx) {
  auto lock = DaemonTestAccess::LockMu(*rig.d);
  DaemonTestAccess::runCtx(*rig.d) = ctx;
}

// Reads the current relay bridge under the mutex. It is null while no relay is connected.
std::shared_ptr<magicsock::RelayBridge> BridgeOf(Rig& rig) {
  auto lock = DaemonTestAccess::LockMu(*rig.d);
  return DaemonTestAccess::relay(*rig.d).bridge;
}

// Without StartRun, a listed relay is neither connected nor admits this node, and the daemon still
// reports Running.
TEST(ApplyNetmap, NoRelayBeforeRun) {
  Relays relays;
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  Rig rig;
  types::Netmap m = rig.Map(1, {&a});
  m.Relays = {relays.a->Addr()};
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  EXPECT_EQ(BridgeOf(rig), nullptr);
  EXPECT_FALSE(relays.a->IsAdmitted(rig.self.Key));
  EXPECT_EQ(rig.d->Status().State, "Running");
}

TEST(ApplyNetmap, RelayConnectedByAFailedApplicationIsClosedAgain) {
  Relays relays;
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  Rig rig;
  // The cancellable context stands for the daemon's run and is cancelled at the end of the test.
  auto run = WithCancel(Background());
  StartRun(rig, run.ctx);
  types::Netmap m = rig.Map(1, {&a});
  m.Relays = {relays.a->Addr()};
  // The engine reconfigure fails once, so the relay connected during this apply is undone: no
  // bridge, no client, an empty spec.
  rig.engine->FailNext("Reconfigure", 1, Error::New("utun: busy"));
  EXPECT_EQ(rig.d->applyNetmap(m).message(), "utun: busy");
  EXPECT_EQ(BridgeOf(rig), nullptr);
  {
    auto lock = DaemonTestAccess::LockMu(*rig.d);
    EXPECT_EQ(DaemonTestAccess::relay(*rig.d).relayClient, nullptr);
    EXPECT_EQ(DaemonTestAccess::relay(*rig.d).relaySpec, "");
  }
  // The next application connects afresh.
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  EXPECT_NE(BridgeOf(rig), nullptr);
  EXPECT_TRUE(relays.a->WaitAdmitted(rig.self.Key));
  run.cancel();
}

TEST(ApplyNetmap, DroppedPeersKeepTheirBridgeSockets) {
  Relays relays;
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  // ForceRelay routes the peer through the bridge, so its only engine endpoint is the bridge's and
  // its path type is relay.
  Rig rig([](Config& cfg) { cfg.ForceRelay = true; });
  auto run = WithCancel(Background());
  StartRun(rig, run.ctx);
  types::Netmap m = rig.Map(1, {&a});
  m.Relays = {relays.a->Addr()};
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  const wgengine::Config first = rig.LastConfig();
  const wgengine::Peer* p = Rig::PeerIn(first, a.node.Key);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Endpoints.size(), 1u);
  const std::string relayed_at = p->Endpoints[0];
  EXPECT_EQ(rig.d->Status().Peers[0].PathType, "relay");

  // Its session goes bad: out of the tunnel, but still one of the bridge's peers, so its
  // socket (and the endpoint WireGuard knew) stays.
  types::Netmap bad = m;
  bad.Version = 2;
  bad.PQSessions[0].Signature[0] ^= 1;
  ASSERT_TRUE(rig.d->applyNetmap(bad).ok());
  EXPECT_EQ(Rig::PeerIn(rig.LastConfig(), a.node.Key), nullptr);
  // The bridge still gives the dropped peer its earlier endpoint.
  auto again = BridgeOf(rig)->Endpoint(a.node.Key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->String(), relayed_at);

  // Gone from the map: its socket closes, so the next endpoint is a new one.
  types::Netmap gone = m;
  gone.Version = 3;
  gone.Peers.clear();
  gone.PQSessions.clear();
  ASSERT_TRUE(rig.d->applyNetmap(gone).ok());
  auto fresh = BridgeOf(rig)->Endpoint(a.node.Key);
  ASSERT_TRUE(fresh.ok());
  // After the peer left the map, the bridge hands out a different endpoint.
  EXPECT_NE(fresh->String(), relayed_at);
  run.cancel();
}

// Moving from relay a to relay b is noted while applying version 2. After the commit the daemon
// rotates and applies again, which is why there are two reconfigures. It then admits b, replaces
// the bridge and logs the rotation once.
TEST(ApplyNetmap, RotatesAwayFromARelayNoLongerListed) {
  Relays relays;
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  Rig rig;
  auto run = WithCancel(Background());
  StartRun(rig, run.ctx);
  types::Netmap m = rig.Map(1, {&a});
  m.Relays = {relays.a->Addr()};
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  ASSERT_TRUE(relays.a->WaitAdmitted(rig.self.Key));
  const auto first_bridge = BridgeOf(rig);

  types::Netmap moved = m;
  moved.Version = 2;
  moved.Relays = {relays.b->Addr()};
  const size_t before = rig.engine->reconfigures().size();
  // The watchdog turns a deadlock between rotation and apply into a failure instead of a hang.
  Error err = WithWatchdog([&] { return rig.d->applyNetmap(moved); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(rig.engine->reconfigures().size(), before + 2) << "applied again after rotating";
  EXPECT_TRUE(relays.b->WaitAdmitted(rig.self.Key));
  EXPECT_NE(BridgeOf(rig), first_bridge);
  {
    auto lock = DaemonTestAccess::LockMu(*rig.d);
    EXPECT_EQ(DaemonTestAccess::relay(*rig.d).relaySpec, relays.b->Addr());
  }
  EXPECT_EQ(rig.host.Lines("relay no longer advertised; rotating after netmap commit").size(), 1u);
  run.cancel();
}

}  // namespace
}  // namespace qv::daemon
