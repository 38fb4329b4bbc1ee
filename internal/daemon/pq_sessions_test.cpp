// Post-quantum sessions end to end: two daemons on one coordination fixture agree on a preshared
// key, a malformed or foreign session keeps the peer out, and a lost store is keyed afresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/control/client.h"
#include "internal/daemon/apply_test_rig.h"
#include "internal/daemon/secret_store.h"
#include "internal/pqcrypto/device_keys.h"
#include "platform/base/encoding.h"
#include "platform/pq/ml_kem.h"
#include "test/fixtures/coord_server.h"

namespace qv::daemon {
namespace {

using ::testing::HasSubstr;

// A daemon whose identity a test-owned client registered before New, as an enrollment would.
struct PqNode {
  daemontest::Host host;
  std::shared_ptr<testsupport::FakeEngine> engine =
      testsupport::NewFakeEngine(testsupport::kCapNone);
  std::string id;
  std::unique_ptr<Daemon> d;

  PqNode(fixtures::CoordServer& coord, const std::string& name) { Register(coord, name); }

  void Register(fixtures::CoordServer& coord, const std::string& name) {
    const types::Key priv = types::GenerateKey().value();
    host.state.WriteFile(kNodeKeyFile, priv.String() + "\n");
    auto keys = pqcrypto::LoadOrCreateDeviceKeys(host.state.path());
    ASSERT_TRUE(keys.ok());
    auto client = control::NewClient(coord.URL(), "");
    ASSERT_TRUE(client.ok());
    (*client)->SetNodeKey(priv);
    types::RegisterRequest req;
    req.NodeKey = priv.Public().value();
    req.Hostname = name;
    req.Role = "plain";
    const auto kem = keys->KEMPublicKey();
    const auto dsa = keys->MLDSAPublicKey();
    req.PQKEMPublicKey.assign(kem.begin(), kem.end());
    req.PQSigningPublicKey.assign(dsa.begin(), dsa.end());
    auto resp = (*client)->Register(Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    id = resp->NodeID;
    host.state.WriteFile(kNodeIDFile, id);
    host.state.WriteFile(kSessionTokenFile, (*client)->Token());
    Restart(coord);
  }

  // A new daemon over the same state folder.
  void Restart(fixtures::CoordServer& coord) {
    d.reset();
    Config cfg = host.Base();
    cfg.CoordURL = coord.URL();
    cfg.Engine = engine;
    cfg.RequirePQC = true;
    auto made = New(cfg);
    ASSERT_TRUE(made.ok()) << made.error().message();
    d = std::move(*made);
  }

  // The preshared key this daemon configured for peer, or nothing when it left it out.
  std::optional<types::Key> PSKFor(const types::Key& peer) const {
    auto all = engine->reconfigures();
    if (all.empty()) return std::nullopt;
    for (const auto& p : all.back().Peers) {
      if (p.PublicKey == peer) return p.PresharedKey;
    }
    return std::nullopt;
  }
};

// Each daemon creates what it initiates, then applies the map that now lists it.
void Round(fixtures::CoordServer& coord, PqNode& a, PqNode& b) {
  for (PqNode* n : {&a, &b}) {
    Error err = n->d->ensurePQSessions(Background(), coord.MapFor(n->id));
    ASSERT_TRUE(err.ok()) << err.message();
  }
  for (PqNode* n : {&a, &b}) {
    Error err = n->d->applyNetmap(coord.MapFor(n->id));
    ASSERT_TRUE(err.ok()) << err.message();
  }
}

TEST(PQSessions, TwoDaemonsAgreeAndALostStoreKeysAfresh) {
  auto coord = fixtures::CoordServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(coord.ok());
  PqNode one(**coord, "one");
  PqNode two(**coord, "two");
  PqNode& initiator = one.id < two.id ? one : two;
  PqNode& recipient = one.id < two.id ? two : one;

  Round(**coord, one, two);
  ASSERT_EQ((*coord)->Sessions().size(), 1u);
  EXPECT_EQ((*coord)->Sessions()[0].InitiatorID, initiator.id) << "the smaller ID publishes";
  const auto psk = initiator.PSKFor(recipient.d->PublicKey());
  ASSERT_TRUE(psk.has_value());
  EXPECT_FALSE(psk->IsZero());
  EXPECT_EQ(recipient.PSKFor(initiator.d->PublicKey()), psk);

  // A second round changes nothing: the stored secret matches the listed session.
  Round(**coord, one, two);
  EXPECT_EQ((*coord)->Sessions().size(), 1u);
  EXPECT_EQ(initiator.PSKFor(recipient.d->PublicKey()), psk);

  // A secret that no longer matches keeps the peer out even under an unchanged map.
  {
    auto lock = DaemonTestAccess::LockMu(*initiator.d);
    DaemonTestAccess::pqSecrets(*initiator.d).clear();
  }
  ASSERT_TRUE(initiator.d->applyNetmap((*coord)->MapFor(initiator.id)).ok());
  EXPECT_EQ(initiator.PSKFor(recipient.d->PublicKey()), std::nullopt);

  // The initiator loses its store: the listed session is no longer its own, so the peer stays
  // out until a new session is published and listed; then both agree on a new key.
  std::filesystem::remove(initiator.host.state.File(kSecretStoreFile));
  initiator.Restart(**coord);
  ASSERT_TRUE(initiator.d->applyNetmap((*coord)->MapFor(initiator.id)).ok());
  EXPECT_EQ(initiator.PSKFor(recipient.d->PublicKey()), std::nullopt);
  EXPECT_FALSE(
      initiator.host.Lines("dropping peer: post-quantum session missing or invalid").empty());
  Round(**coord, one, two);
  const auto fresh = initiator.PSKFor(recipient.d->PublicKey());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh, psk);
  EXPECT_EQ(recipient.PSKFor(initiator.d->PublicKey()), fresh);
}

TEST(PQSessions, MalformedOrForeignSessionsKeepThePeerOut) {
  const testsupport::MeshNode peer = testsupport::MakeMeshNode("n-a", "alpha", 1);
  const testsupport::MeshNode stranger = testsupport::MakeMeshNode("n-b", "beta", 2);
  const struct {
    const char* name;
    std::function<void(types::Netmap&)> change;
  } cases[] = {
      {"initiator and recipient swapped",
       [](types::Netmap& m) {
         std::swap(m.PQSessions[0].InitiatorID, m.PQSessions[0].RecipientID);
       }},
      {"1087-byte ciphertext", [](types::Netmap& m) { m.PQSessions[0].Ciphertext.pop_back(); }},
      {"1089-byte ciphertext", [](types::Netmap& m) { m.PQSessions[0].Ciphertext.push_back(0); }},
      {"signature by another node",
       [&](types::Netmap& m) {
         m.PQSessions[0].Signature = testsupport::MakeSession(stranger, m.Self).session.Signature;
       }},
      {"truncated signature", [](types::Netmap& m) { m.PQSessions[0].Signature.resize(100); }},
      {"peer lists no signing key", [](types::Netmap& m) { m.Peers[0].PQSigningPublicKey = {}; }},
      {"this node listed with another encapsulation key",
       [&](types::Netmap& m) { m.Self.PQKEMPublicKey = stranger.node.PQKEMPublicKey; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applytest::Rig rig;
    types::Netmap m = rig.Map(1, {&peer});
    c.change(m);
    ASSERT_TRUE(rig.d->applyNetmap(m).ok());
    EXPECT_EQ(applytest::Rig::PeerIn(rig.LastConfig(), peer.node.Key), nullptr);
    EXPECT_EQ(rig.host.Lines("dropping peer: post-quantum session missing or invalid").size(), 1u);
    // The same map untouched configures the peer.
    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(2, {&peer})).ok());
    const wgengine::Config cfg = rig.LastConfig();
    ASSERT_NE(applytest::Rig::PeerIn(cfg, peer.node.Key), nullptr);
    EXPECT_EQ(applytest::Rig::PeerIn(cfg, peer.node.Key)->PresharedKey, rig.SessionOf(peer).psk);
  }
}

TEST(PQSessions, ForeignOwnKeysAreReportedOncePerVersion) {
  const testsupport::MeshNode peer = testsupport::MakeMeshNode("n-a", "alpha", 1);
  const testsupport::MeshNode stranger = testsupport::MakeMeshNode("n-b", "beta", 2);
  applytest::Rig rig;
  const std::string warning = "coordinator lists other post-quantum keys for this node";
  types::Netmap m = rig.Map(1, {&peer});
  m.Self.PQSigningPublicKey = stranger.node.PQSigningPublicKey;
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  EXPECT_EQ(rig.host.Lines(warning).size(), 1u);
  m.Version = 2;
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  EXPECT_EQ(rig.host.Lines(warning).size(), 2u);
  EXPECT_THAT(rig.host.Lines(warning)[1], HasSubstr("version=2"));
  ASSERT_TRUE(rig.d->applyNetmap(rig.Map(3, {&peer})).ok());
  EXPECT_EQ(rig.host.Lines(warning).size(), 2u);
  // No key is ever written to the log.
  const std::string kem_b64 = Base64Encode(rig.self.PQKEMPublicKey).substr(0, 24);
  for (const std::string& l : rig.host.sink->Lines()) {
    EXPECT_EQ(l.find(kem_b64), std::string::npos) << l;
  }
}

TEST(PQSessions, PeersWithoutKeysAreLoggedAndSkipped) {
  auto coord = fixtures::CoordServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(coord.ok());
  PqNode me(**coord, "me");
  types::Node keyless;
  keyless.ID = "zz-keyless";  // sorts after, so this daemon would initiate
  keyless.Name = "keyless";
  keyless.Key = types::GenerateKey().value().Public().value();
  (*coord)->AddNode(keyless);
  ASSERT_TRUE(me.d->ensurePQSessions(Background(), (*coord)->MapFor(me.id)).ok());
  EXPECT_TRUE((*coord)->Sessions().empty());
  const auto lines = me.host.Lines("peer does not advertise required post-quantum keys");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("peer=keyless"));
}

// Sessions are published side by side, but a failure is still that of the first peer in map
// order, and what was made is stored before any request goes out.
TEST(PQSessions, APublishFailureNamesTheFirstPeerInMapOrder) {
  auto coord = fixtures::CoordServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(coord.ok());
  PqNode me(**coord, "me");
  std::vector<testsupport::MeshNode> peers;
  for (uint32_t i = 0; i < 12; ++i) {
    peers.push_back(testsupport::MakeMeshNode(StrCat("zz-peer-", i), StrCat("peer-", i), i + 1));
    (*coord)->AddNode(peers.back().node);
  }
  const types::Netmap map = (*coord)->MapFor(me.id);
  ASSERT_EQ(map.Peers.size(), peers.size());
  (*coord)->FailNext("/v1/pqsession", 500, "{}", static_cast<int>(peers.size()));
  Error err = me.d->ensurePQSessions(Background(), map);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(),
              HasSubstr(StrCat("publish PQ session for ", map.Peers.front().Name, ": ")));
  EXPECT_TRUE((*coord)->Sessions().empty());
  auto stored = loadPQSecrets(me.host.state.path(), DaemonTestAccess::priv(*me.d));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->size(), peers.size());
}

// Sessions are made side by side, but a peer whose session cannot be made ends the map's
// sessions where one after the other would: those before it in map order are stored and
// published, none after it, and the failure is its own.
TEST(PQSessions, ASessionThatCannotBeMadeEndsTheBatchAtThatPeerInMapOrder) {
  auto coord = fixtures::CoordServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(coord.ok());
  PqNode me(**coord, "me");
  for (uint32_t i = 0; i < 12; ++i) {
    auto peer = testsupport::MakeMeshNode(StrCat("zz-peer-", i), StrCat("peer-", i), i + 1);
    // Of the right length, but no ML-KEM key: every coefficient is out of range.
    if (i == 7) peer.node.PQKEMPublicKey.assign(pq::kMlKem768EncapsulationKeySize, 0xff);
    (*coord)->AddNode(peer.node);
  }
  const types::Netmap map = (*coord)->MapFor(me.id);
  const auto bad = std::find_if(map.Peers.begin(), map.Peers.end(),
                                [](const types::Node& n) { return n.Name == "peer-7"; });
  ASSERT_NE(bad, map.Peers.end());
  ASSERT_NE(bad, map.Peers.begin()) << "the failing peer must have peers before it";
  ASSERT_NE(bad + 1, map.Peers.end()) << "and after it";
  std::set<std::string> before;
  for (auto it = map.Peers.begin(); it != bad; ++it) before.insert(it->ID);

  Error err = me.d->ensurePQSessions(Background(), map);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), HasSubstr("parse ML-KEM public key"));
  std::set<std::string> published;
  for (const types::PQSession& s : (*coord)->Sessions()) published.insert(s.RecipientID);
  EXPECT_EQ(published, before);
  auto stored = loadPQSecrets(me.host.state.path(), DaemonTestAccess::priv(*me.d));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  std::set<std::string> kept;
  for (const auto& [id, record] : *stored) kept.insert(id);
  EXPECT_EQ(kept, before);
}

// The sessions one map needs are stored in one write that holds every one of them before the
// coordinator lists any, so a crash after the write loses no session a peer may use.
TEST(PQSessions, AMapsNewSessionsAreStoredInOneWriteBeforeAnyIsPublished) {
  auto coord = fixtures::CoordServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(coord.ok());
  PqNode me(**coord, "me");
  std::vector<testsupport::MeshNode> peers;
  auto add_peer = [&] {
    const uint32_t i = static_cast<uint32_t>(peers.size());
    // IDs that sort after the registered node's, so this daemon initiates.
    peers.push_back(testsupport::MakeMeshNode(StrCat("zz-peer-", i), StrCat("peer-", i), i + 1));
    (*coord)->AddNode(peers.back().node);
  };
  for (int i = 0; i < 4; ++i) add_peer();
  struct write {
    size_t listed;  // sessions the coordinator listed when it happened
    pqSecretMap secrets;
  };
  std::vector<write> writes;
  DaemonTestAccess::saveSecrets(*me.d) = [&, save = DaemonTestAccess::saveSecrets(*me.d)](
                                             std::string_view dir, const pqSecretMap& secrets,
                                             const types::Key& key) {
    writes.push_back({(*coord)->Sessions().size(), secrets});
    return save(dir, secrets, key);
  };
  auto stored_matches_listed = [&] {
    auto stored = loadPQSecrets(me.host.state.path(), DaemonTestAccess::priv(*me.d));
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(*stored, writes.back().secrets);
    const auto sessions = (*coord)->Sessions();
    ASSERT_EQ(sessions.size(), peers.size());
    for (const types::PQSession& s : sessions) {
      auto it = stored->find(s.RecipientID);
      ASSERT_NE(it, stored->end()) << s.RecipientID;
      EXPECT_EQ(it->second.CiphertextHash, pqCiphertextHash(s.Ciphertext)) << s.RecipientID;
    }
  };

  ASSERT_TRUE(me.d->ensurePQSessions(Background(), (*coord)->MapFor(me.id)).ok());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].listed, 0u) << "a session was published before it was stored";
  EXPECT_EQ(writes[0].secrets.size(), peers.size());
  stored_matches_listed();

  // The map that lists them needs nothing new, and nothing is written.
  ASSERT_TRUE(me.d->ensurePQSessions(Background(), (*coord)->MapFor(me.id)).ok());
  EXPECT_EQ(writes.size(), 1u);

  // One peer more: one write, which keeps the earlier sessions.
  add_peer();
  ASSERT_TRUE(me.d->ensurePQSessions(Background(), (*coord)->MapFor(me.id)).ok());
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].listed, peers.size() - 1);
  EXPECT_EQ(writes[1].secrets.size(), peers.size());
  stored_matches_listed();

  // Every peer is keyed from what was stored.
  ASSERT_TRUE(me.d->applyNetmap((*coord)->MapFor(me.id)).ok());
  for (const auto& p : peers) {
    const auto psk = me.PSKFor(p.node.Key);
    ASSERT_TRUE(psk.has_value()) << p.node.ID;
    EXPECT_FALSE(psk->IsZero()) << p.node.ID;
  }
}

}  // namespace
}  // namespace qv::daemon
