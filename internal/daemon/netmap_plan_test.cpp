// planNetmap's decisions from plain inputs: no daemon, engine or enforcer, so each case states
// the whole situation it judges.
#include "internal/daemon/netmap_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "internal/daemon/route_filter.h"
#include "internal/daemon/timing.h"
#include "internal/sign/signer.h"
#include "platform/crypto/ed25519.h"
#include "test/support/daemon_mesh.h"

// Its own namespace: the unity build shares a source with the application's tests.
namespace qv::daemon::plantest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::MakeMeshNode;
using testsupport::MeshNode;

// Turns prefixes into their text form, so expectations compare plain strings and failures print
// readable lists.
std::vector<std::string> Texts(const std::vector<net::IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// This node and the inputs of a plan with nothing committed, no choice and no authority keys.
struct Planner {
  // This node's key becomes settings.publicKey, so a peer carrying the same key is dropped as a
  // duplicate.
  MeshNode me = MakeMeshNode("n-self", "me", 9);
  netmapInputs in;
  types::Netmap committed;
  verdictMemo memo;

  // in.old and in.memo point at this object's own members, so a test edits committed or memo and
  // the next Plan sees the change. A copy of a Planner would still point at the original's
  // members.
  Planner() {
    in.settings.privateKey = me.priv;
    in.settings.publicKey = me.node.Key;
    in.settings.pqKeys = me.pq;
    in.ownID = me.node.ID;
    in.old = &committed;
    in.memo = &memo;
  }

  // Every map lists this node as Self, so the post-quantum view of Self stays the same between
  // plans.
  types::Netmap Map(uint64_t version, std::vector<types::Node> peers) const {
    types::Netmap m;
    m.Version = version;
    m.Self = me.node;
    m.Peers = std::move(peers);
    return m;
  }

  // now defaults to Time{}. The gated-exit cases pass a later time so that handshake ages come out
  // positive.
  netmapPlan Plan(const types::Netmap& m, Time now = Time{}) const {
    return planNetmap(in, m, now);
  }
};

types::Node Peer(std::string id, std::string name, uint32_t seed, std::string role = "plain") {
  types::Node n = MakeMeshNode(std::move(id), std::move(name), seed).node;
  n.Role = std::move(role);
  n.Endpoints = {"198.51.100." + std::to_string(seed) + ":41641"};
  return n;
}

TEST(PlanNetmap, VersionGuard) {
  struct Case {
    const char* name;
    uint64_t committed;
    uint64_t version;
    bool change_content;  // the new map differs from the committed one besides its version
    std::string want_error;
    bool want_rollback;
    bool want_save;
  };
  // Each row gives the committed version, the new version, whether the content changes, and the
  // expected error, rollback and save.
  const Case cases[] = {
      {"first map", 0, 3, true, "", false, true},
      {"older version", 5, 4, false, "netmap version rollback rejected: got 4 after 5", true,
       false},
      {"same version, other content", 5, 5, true,
       "different netmaps claim the same version: version 5", false, false},
      {"same version, same content", 5, 5, false, "", false, false},
      {"newer version", 5, 6, true, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planner p;
    p.committed = p.Map(c.committed, {Peer("n-a", "alpha", 1)});
    // next is a separate object, so the guard's identity shortcut never applies. The "same
    // content" row passes only through equality of the maps.
    types::Netmap next = p.committed;
    next.Version = c.version;
    // Renaming the only peer is enough to make two maps with the same version differ.
    if (c.change_content) next.Peers[0].Name = "renamed";
    const netmapPlan plan = p.Plan(next);
    EXPECT_EQ(plan.refused.ok() ? "" : plan.refused.message(), c.want_error);
    EXPECT_EQ(plan.rollback, c.want_rollback);
    // Only 0 to 3 and 5 to 6 raise the version, so only those rows save.
    EXPECT_EQ(plan.saveLastKnownGood, c.want_save);
    // A refused map plans nothing.
    if (!c.want_error.empty()) {
      EXPECT_TRUE(plan.config.Peers.empty());
    }
  }
}

// Authority keys for the signature cases.
struct Authority {
  // A fixed seed gives the same authority key on every run. The verifying public key is derived
  // from this seed.
  std::array<uint8_t, 32> seed{};
  Authority() { seed.fill(0x21); }
  void Sign(types::Node& n, bool routes) const {
    auto s = sign::Sign(seed, n);
    // In a void helper, ASSERT returns only from Sign, so the test goes on with an unsigned node.
    // The later expectations still catch the failure.
    ASSERT_TRUE(s.ok());
    n.Sig.assign(s->begin(), s->end());
    if (routes) {
      auto r = sign::SignRoutes(seed, n);
      ASSERT_TRUE(r.ok());
      n.RouteSig.assign(r->begin(), r->end());
    }
  }
};

TEST(PlanNetmap, PeersRefusedByTheirVerdict) {
  enum class Session { kNone, kMade };
  enum class Sig { kNone, kSigned, kSignedWithRoutes, kTampered };
  struct Case {
    const char* name;
    bool require_pqc;
    Session session;
    bool authority;
    Sig sig;
    std::string_view want_drop;
    std::vector<std::string> want_allowed;  // when kept
  };
  // One mesh /32 and one subnet. Route filtering leaves only the /32 when routes are unsigned.
  const std::vector<std::string> all = {"100.64.0.2/32", "10.9.0.0/16"};
  const Case cases[] = {
      {"no session, none required", false, Session::kNone, false, Sig::kNone, "", all},
      {"no session, one required", true, Session::kNone, false, Sig::kNone, kDropPQ, {}},
      {"session made, one required", true, Session::kMade, false, Sig::kNone, "", all},
      {"unsigned under an authority key",
       false,
       Session::kNone,
       true,
       Sig::kNone,
       kDropSignature,
       {}},
      {"bad signature", false, Session::kNone, true, Sig::kTampered, kDropSignature, {}},
      // Without a route signature only the peer's own mesh address is believed.
      {"signed, routes unsigned", false, Session::kNone, true, Sig::kSigned, "", {"100.64.0.2/32"}},
      {"signed with routes", false, Session::kNone, true, Sig::kSignedWithRoutes, "", all},
  };
  const Authority authority;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planner p;
    p.in.settings.requirePQC = c.require_pqc;
    // Routes are accepted so that the subnet-router role alone does not trim the subnet; only a
    // missing route signature does.
    p.in.settings.acceptRoutes = true;
    if (c.authority) p.in.settings.verifyKey = crypto::Ed25519PublicFromSeed(authority.seed);
    // The peer's ID sorts first, so it initiated and this node decapsulates.
    const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
    types::Node peer = a.node;
    peer.Role = std::string(types::kRoleSubnetRouter);
    peer.AllowedIPs = all;
    peer.MeshIPs = {"100.64.0.2"};
    // Signing happens before the flip, so the tampered row carries a well-formed signature with
    // one bit wrong.
    if (c.sig != Sig::kNone) authority.Sign(peer, c.sig == Sig::kSignedWithRoutes);
    if (c.sig == Sig::kTampered) peer.Sig[0] ^= 1;
    types::Netmap m = p.Map(1, {peer});
    // Stays the default key when no session is made, which is what a kept peer without a session
    // is expected to carry.
    types::Key psk;
    if (c.session == Session::kMade) {
      const auto made = testsupport::MakeSession(a, p.me.node);
      m.PQSessions.push_back(made.session);
      psk = made.psk;
    }
    const netmapPlan plan = p.Plan(m);
    ASSERT_EQ(plan.verdicts.size(), 1u);
    EXPECT_EQ(plan.verdicts[0].drop, c.want_drop);
    // A dropped peer gets no engine peer and no name over a checked one, but keeps its status.
    ASSERT_EQ(plan.status.Peers.size(), 1u);
    // One entry per map peer: true only when the peer passed its checks.
    EXPECT_EQ(plan.zoneChecked, std::vector<bool>{c.want_drop.empty()});
    // A dropped peer yields exactly one warning whose message is its drop reason, and no engine
    // peer.
    if (!c.want_drop.empty()) {
      EXPECT_TRUE(plan.config.Peers.empty());
      ASSERT_EQ(plan.warnings.size(), 1u);
      EXPECT_EQ(plan.warnings[0].message, c.want_drop);
      continue;
    }
    ASSERT_EQ(plan.config.Peers.size(), 1u);
    EXPECT_TRUE(plan.warnings.empty());
    EXPECT_EQ(plan.config.Peers[0].PresharedKey, psk);
    EXPECT_EQ(Texts(plan.config.Peers[0].AllowedIPs), c.want_allowed);
  }
}

// A map's new peers are checked on several threads: each verdict must be its own peer's.
TEST(PlanNetmap, ManyNewPeersEachGetTheirOwnVerdict) {
  Planner p;
  // Post-quantum is required, so a broken session drops its peer with kDropPQ instead of leaving
  // it without a preshared key.
  p.in.settings.requirePQC = true;
  std::vector<types::Node> peers;
  std::vector<types::PQSession> sessions;
  std::vector<types::Key> psks;
  std::vector<bool> tampered;
  // 24 peers are enough for the side-by-side checks to split the work across threads.
  for (uint32_t u = 0; u < 24; ++u) {
    // Seeds from 20: this node is seed 9.
    const MeshNode a =
        MakeMeshNode("n-a" + std::to_string(100 + u), "p" + std::to_string(u), u + 20);
    auto made = testsupport::MakeSession(a, p.me.node);
    // Every third session is broken: its peer is dropped, the others keep their own keys.
    tampered.push_back(u % 3 == 1);
    // One flipped bit in the session signature makes its check fail.
    if (tampered.back()) made.session.Signature[7] ^= 1;
    peers.push_back(a.node);
    sessions.push_back(made.session);
    psks.push_back(made.psk);
  }
  types::Netmap m = p.Map(1, peers);
  m.PQSessions = sessions;
  const netmapPlan plan = p.Plan(m);
  ASSERT_EQ(plan.verdicts.size(), peers.size());
  // Engine peers follow map order and skip the dropped ones, so the expected keys are the kept
  // peers' keys in order.
  std::vector<types::Key> configured;
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan.verdicts[i].drop, tampered[i] ? kDropPQ : "");
    if (!tampered[i]) {
      EXPECT_EQ(plan.verdicts[i].psk, psks[i]);
      configured.push_back(psks[i]);
    }
  }
  std::vector<types::Key> got;
  for (const wgengine::Peer& e : plan.config.Peers) got.push_back(e.PresharedKey);
  EXPECT_EQ(got, configured);
}

// A large map's peers are compared with the committed ones on several threads: every unchanged
// peer, moved or not, takes its committed verdict, and a changed one is checked afresh.
TEST(PlanNetmap, ALargeMapReusesTheVerdictOfEveryUnchangedPeer) {
  Planner p;
  const auto shared = MakeMeshNode("n-0", "x", 1).pq;
  std::vector<types::Node> peers;
  // kPeersCompareSideBySide plus 44 peers puts the comparison on several threads. Indices 10, 11
  // and 150 all fall inside the map.
  for (uint32_t u = 0; u < kPeersCompareSideBySide + 44; ++u) {
    peers.push_back(
        testsupport::MakeMeshNodeSharingPQ("n-b" + std::to_string(1000 + u), "q", u + 20, shared)
            .node);
  }
  p.committed = p.Map(1, peers);
  // Planning the committed map itself passes the guard. The memo does not yet match the map, so
  // every verdict here comes from a fresh check.
  const netmapPlan first = p.Plan(p.committed);
  // The memo an application's commit leaves, its keys marked to tell reuse from a new check.
  types::Key mark;
  // No real check produces this key, so a verdict carrying it must have been reused.
  mark.mutable_bytes()[0] = 0x5a;
  // version, peers, own_id and the verdict count all match the committed map, which is what
  // memo_valid requires.
  p.memo = {.version = 1,
            .peers = peers.size(),
            .own_id = p.in.ownID,
            .verdicts = first.verdicts,
            .index = {}};
  for (size_t i = 0; i < peers.size(); ++i) {
    ASSERT_TRUE(first.verdicts[i].drop.empty());
    p.memo.verdicts[i].psk = mark;
    // The key index is what lets a moved peer find its committed verdict.
    p.memo.index.emplace(peers[i].Key, i);
  }
  std::vector<types::Node> next = peers;
  // The swap moves two peers without changing their records. The key lookup still finds them, so
  // their verdicts are reused.
  std::swap(next[10], next[11]);
  // A changed endpoint makes the record differ, so peer 150 is checked fresh and gets the default
  // key, since it has no session.
  next[150].Endpoints = {"203.0.113.7:41641"};
  // Version 2 is not the committed version, so same_map is false and every reuse goes through the
  // memo's key index.
  const netmapPlan plan = p.Plan(p.Map(2, next));
  ASSERT_EQ(plan.verdicts.size(), next.size());
  for (size_t i = 0; i < next.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(plan.verdicts[i].drop.empty());
    EXPECT_EQ(plan.verdicts[i].psk, i == 150 ? types::Key{} : mark);
  }
}

TEST(PlanNetmap, DuplicateAndOwnKeysAreDropped) {
  Planner p;
  types::Node a = Peer("n-a", "alpha", 1);
  // twin copies alpha's key under another ID and name, so it is the second holder of that key.
  types::Node twin = a;
  twin.ID = "n-t";
  twin.Name = "twin";
  // self carries this node's key under another ID, so it is dropped although it appears only once.
  types::Node self = p.me.node;
  self.ID = "n-b";
  const netmapPlan plan = p.Plan(p.Map(1, {a, twin, self}));
  EXPECT_EQ(plan.verdicts[0].drop, "");
  EXPECT_EQ(plan.verdicts[1].drop, kDropDuplicateKey);
  EXPECT_EQ(plan.verdicts[2].drop, kDropDuplicateKey);
  // Only alpha reaches the engine.
  EXPECT_EQ(plan.config.Peers.size(), 1u);
}

TEST(PlanNetmap, ExitSelection) {
  struct Case {
    const char* name;
    std::string choice;
    std::string gw_role;
    bool ready;
    std::string want_selected;  // empty: none
    bool want_routes_all;       // the exit's engine peer keeps its default routes
  };
  const Case cases[] = {
      {"by name, ready", "gw", "exit", true, "gw", true},
      {"by mesh address, ready", "100.64.0.4", "exit", true, "gw", true},
      {"by name, not yet ready", "gw", "exit", false, "gw", false},
      {"missing from the map", "elsewhere", "exit", true, "", false},
      {"not an exit", "gw", "plain", true, "", false},
      {"no choice", "", "exit", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planner p;
    p.in.choice = c.choice;
    // Gated, with a reporter and statistics read, readiness rests only on the handshake entry in
    // stats.
    p.in.exit.gated = true;
    p.in.exit.reporter = true;
    p.in.exit.statsRead = true;
    // An hour past the epoch, a handshake five seconds ago is fresh. A missing entry makes the
    // exit not ready.
    const Time now = Time{} + std::chrono::hours(1);
    types::Node gw = Peer("n-g", "gw", 3, c.gw_role);
    gw.MeshIPs = {"100.64.0.4"};
    // Both default routes plus the mesh /32. Any peer that is not a ready selected exit keeps only
    // the /32.
    gw.AllowedIPs = {"0.0.0.0/0", "::/0", "100.64.0.4/32"};
    // Without this entry, exitReadyFor finds no statistics for the key and the exit waits.
    if (c.ready) p.in.exit.stats[gw.Key].LatestHandshake = now - std::chrono::seconds(5);
    const types::Node a = Peer("n-a", "alpha", 1);
    const netmapPlan plan = p.Plan(p.Map(1, {a, gw}), now);

    EXPECT_EQ(plan.status.SelectedExit, c.want_selected);
    EXPECT_EQ(plan.exit.has_value(), !c.want_selected.empty());
    EXPECT_EQ(plan.exitReady, c.want_routes_all);
    EXPECT_EQ(plan.status.ActiveExit, c.want_routes_all ? "gw" : "");
    ASSERT_EQ(plan.config.Peers.size(), 2u);
    // alpha is kept first, so gw is engine entry 1.
    const wgengine::Peer& gw_peer = plan.config.Peers[1];
    EXPECT_EQ(gw_peer.PublicKey, gw.Key);
    EXPECT_EQ(Texts(gw_peer.AllowedIPs),
              c.want_routes_all ? std::vector<std::string>({"0.0.0.0/0", "::/0", "100.64.0.4/32"})
                                : std::vector<std::string>({"100.64.0.4/32"}));
    // "-" is the status placeholder until the recorded path type is filled in; only a routed exit
    // shows "exit".
    EXPECT_EQ(plan.status.Peers[1].PathType, c.want_routes_all ? "exit" : "-");
    // The exit traffic counts from this application once the routes move.
    EXPECT_EQ(plan.exitTrafficAfter, c.want_routes_all ? now : Time{});
    if (plan.exit) {
      EXPECT_EQ(plan.exit->key, gw.Key);
      EXPECT_THAT(plan.exit->endpoints, ElementsAreArray(gw.Endpoints));
    }
  }
}

// Two peers answering to the choice: the last one is the exit, and the earlier loses its
// default routes even though it was ready first.
TEST(PlanNetmap, LastMatchingExitWins) {
  // The exit is not gated here, so both matches are ready. g1 is selected first, then loses its
  // default route when g2 matches, leaving it with no allowed IPs.
  Planner p;
  p.in.choice = "gw";
  types::Node g1 = Peer("n-g1", "gw", 3, "exit");
  types::Node g2 = Peer("n-g2", "gw", 4, "exit");
  g1.AllowedIPs = g2.AllowedIPs = {"0.0.0.0/0"};
  const netmapPlan plan = p.Plan(p.Map(1, {g1, g2}));
  ASSERT_TRUE(plan.exit.has_value());
  EXPECT_EQ(plan.exit->key, g2.Key);
  EXPECT_TRUE(plan.config.Peers[0].AllowedIPs.empty());
  EXPECT_THAT(Texts(plan.config.Peers[1].AllowedIPs), ElementsAre("0.0.0.0/0"));
}

TEST(PlanNetmap, KillSwitchPolicyFollowsChoiceAndFallback) {
  struct Case {
    const char* name;
    bool configured;
    std::string choice;
    bool fallback;
    bool want_enabled;
    bool want_engine_flag;
  };
  // enabled needs the option, a choice and no fallback. The engine flag also needs a ready exit,
  // which only the "gw" rows have.
  const Case cases[] = {
      {"exit chosen, fallback off", true, "gw", false, true, true},
      {"exit chosen, fallback on", true, "gw", true, false, false},
      {"no exit chosen", true, "", false, false, false},
      // Armed by the choice alone: an exit missing from the map still blocks the internet.
      {"chosen exit missing", true, "elsewhere", false, true, false},
      {"option off", false, "gw", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planner p;
    p.in.settings.killSwitch = c.configured;
    p.in.choice = c.choice;
    p.in.internetFallback = c.fallback;
    types::Node gw = Peer("n-g", "gw", 3, "exit");
    // gw is ungated, so choosing it makes it ready at once.
    gw.AllowedIPs = {"0.0.0.0/0"};
    const netmapPlan plan = p.Plan(p.Map(1, {gw}));
    EXPECT_EQ(plan.killSwitch.configured, c.configured);
    EXPECT_EQ(plan.killSwitch.armed, !c.choice.empty());
    EXPECT_EQ(plan.killSwitch.fallback, c.fallback);
    EXPECT_EQ(plan.killSwitch.enabled, c.want_enabled);
    EXPECT_EQ(plan.status.KillSwitch, c.want_enabled);
    EXPECT_EQ(plan.status.InternetFallback, c.fallback);
    EXPECT_EQ(plan.config.KillSwitch, c.want_engine_flag);
  }
}

TEST(PlanNetmap, EngineConfigForTheExit) {
  struct Case {
    const char* name;
    std::vector<std::string> exit_allowed;
    std::vector<std::string> want_block;
  };
  const Case cases[] = {
      // IPv4 alone through the exit: IPv6 is blackholed so it cannot leave beside it.
      {"IPv4 default only", {"0.0.0.0/0", "100.64.0.4/32"}, {"::/1", "8000::/1"}},
      {"both defaults", {"0.0.0.0/0", "::/0", "100.64.0.4/32"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planner p;
    p.in.choice = "gw";
    p.in.settings.listenPort = 41641;
    p.in.settings.manageResolv = true;
    // Only the host part is kept as the DNS server, and only because manageResolv is on.
    p.in.settings.dnsAddr = "100.100.100.100:53";
    types::Node gw = Peer("n-g", "gw", 3, "exit");
    gw.MeshIPs = {"100.64.0.4"};
    gw.AllowedIPs = c.exit_allowed;
    types::Node a = Peer("n-a", "alpha", 1);
    a.MeshIPs = {"100.64.0.2"};
    // A plain peer never carries default routes or others' prefixes beyond its own claims.
    a.AllowedIPs = {"100.64.0.2/32", "0.0.0.0/0"};
    const netmapPlan plan = p.Plan(p.Map(1, {a, gw}));
    const wgengine::Config& cfg = plan.config;
    EXPECT_EQ(cfg.PrivateKey, p.me.priv);
    EXPECT_EQ(cfg.ListenPort, 41641);
    EXPECT_EQ(Texts(cfg.Addresses), Texts(meshAddrsAsPrefixes(p.me.node.MeshIPs)));
    ASSERT_EQ(cfg.DNSServers.size(), 1u);
    EXPECT_EQ(cfg.DNSServers[0].String(), "100.100.100.100");
    ASSERT_EQ(cfg.Peers.size(), 2u);
    EXPECT_EQ(cfg.Peers[0].PublicKey, a.Key);
    EXPECT_THAT(Texts(cfg.Peers[0].AllowedIPs), ElementsAre("100.64.0.2/32"));
    EXPECT_EQ(Texts(cfg.Peers[1].AllowedIPs), c.exit_allowed);
    EXPECT_EQ(Texts(cfg.BlockRoutes), c.want_block);
    // 5 is the keepalive every engine peer gets from kPeerKeepaliveSeconds.
    for (const wgengine::Peer& peer : cfg.Peers) EXPECT_EQ(peer.Keepalive, 5);
    // Until the relay bridge admits them, the engine endpoints are the advertised ones.
    EXPECT_THAT(cfg.Peers[1].Endpoints, ElementsAreArray(gw.Endpoints));
  }
}

TEST(PlanNetmap, ZoneAndStatus) {
  Planner p;
  // Post-quantum is required, so beta, which has no session, is dropped while alpha keeps its name
  // right.
  p.in.settings.requirePQC = true;
  p.in.settings.coordURL = "https://coord.example";
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  const types::Node b = Peer("n-b", "beta", 2);  // no session: dropped
  types::Netmap m = p.Map(7, {a.node, b});
  m.PQSessions.push_back(testsupport::MakeSession(a, p.me.node).session);
  const netmapPlan plan = p.Plan(m);
  EXPECT_EQ(plan.zoneChecked, (std::vector<bool>{true, false}));
  EXPECT_EQ(plan.status.State, "Running");
  EXPECT_EQ(plan.status.Version, 7u);
  EXPECT_EQ(plan.status.CoordURL, "https://coord.example");
  EXPECT_EQ(plan.status.Self.Name, "me");
  ASSERT_EQ(plan.status.Peers.size(), 2u);
  EXPECT_EQ(plan.status.Peers[0].Name, "alpha");
  // Dropped peers still appear in status, in map order.
  EXPECT_EQ(plan.status.Peers[1].Name, "beta");
}

// A ready exit that was routed before under the same key keeps its traffic start and verified
// flag; another key starts over.
TEST(PlanNetmap, ExitTrafficTracking) {
  struct Case {
    const char* name;
    bool old_routed;
    bool same_key;
    bool want_kept;
  };
  const Case cases[] = {
      {"routed before, same exit", true, true, true},
      {"routed before, another exit", true, false, false},
      {"not routed before", false, true, false},
  };
  const Time earlier = Time{} + std::chrono::minutes(3);
  const Time now = Time{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planner p;
    // The exit is not gated, so gw is ready, and only the earlier tracking decides the result.
    p.in.choice = "gw";
    const types::Node gw = Peer("n-g", "gw", 3, "exit");
    p.in.oldRouted = c.old_routed;
    // Another node's key stands for an earlier exit that differs from gw.
    p.in.oldExitKey = c.same_key ? gw.Key : Peer("n-x", "x", 8).Key;
    p.in.oldTrafficAfter = earlier;
    p.in.oldVerified = true;
    const netmapPlan plan = p.Plan(p.Map(1, {gw}), now);
    EXPECT_EQ(plan.exitTrafficAfter, c.want_kept ? earlier : now);
    EXPECT_EQ(plan.status.ExitTrafficVerified, c.want_kept);
  }
}

TEST(ExitReadiness, Rules) {
  const types::Key exit = Peer("n-g", "gw", 3).Key;
  const types::Key other = Peer("n-x", "x", 8).Key;
  const Time now = Time{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    exitReadiness r;
    types::Key key;
    bool want;
  };
  auto gate = [](bool reporter, bool read, const types::Key& committed, bool routed) {
    exitReadiness r;
    r.gated = true;
    r.reporter = reporter;
    r.statsRead = read;
    r.committed = committed;
    r.routed = routed;
    return r;
  };
  // committed is empty, so the handshake threshold is Time{} and any handshake in the freshness
  // window counts.
  exitReadiness fresh = gate(true, true, {}, false);
  fresh.stats[exit].LatestHandshake = now - std::chrono::seconds(5);
  exitReadiness stale = fresh;
  stale.stats[exit].LatestHandshake = now - std::chrono::hours(1);
  // A handshake from before the exit's routes were withdrawn does not bring them back.
  exitReadiness before_demotion = fresh;
  // For the committed exit, handshakeAfter equal to now rejects a handshake made five seconds
  // earlier, although it is fresh.
  before_demotion.committed = exit;
  before_demotion.handshakeAfter = now;
  const Case cases[] = {
      {"ungated", {}, exit, true},
      {"no statistics reporter", gate(false, false, {}, false), exit, false},
      {"read failed, committed and routed", gate(true, false, exit, true), exit, true},
      {"read failed, committed but not routed", gate(true, false, exit, false), exit, false},
      {"read failed, another exit", gate(true, false, other, true), exit, false},
      {"fresh handshake", fresh, exit, true},
      {"no handshake with it", fresh, other, false},
      {"stale handshake", stale, exit, false},
      {"handshake before the threshold", before_demotion, exit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exitReadyFor(c.r, now, c.key), c.want);
  }
}

TEST(EndpointsKey, ComparedWithoutBuilding) {
  // Covers empty entries and splits of the same bytes, such as {"a","b"} against {"ab"}. {} and
  // {""} build the same empty key.
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"a"}, {"a", "b"}, {"ab"}, {"a", ""}, {"", "a"}, {"a", "b", "c"}};
  for (const auto& x : lists) {
    for (const auto& y : lists) {
      // Every pair is checked both ways round. sameEndpointsKey must agree with comparing the two
      // built keys.
      EXPECT_EQ(sameEndpointsKey(endpointsKey(x), y), endpointsKey(x) == endpointsKey(y))
          << ::testing::PrintToString(x) << " vs " << ::testing::PrintToString(y);
    }
  }
}

}  // namespace
}  // namespace qv::daemon::plantest
