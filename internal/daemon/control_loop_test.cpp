// The control session against the coordination fixture on a fake clock: registration and what
// it persists, the failures that end a session and the wait after each, map versions across a
// refused map, session tokens in poll answers, the poll cadence, and what each poll reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/testing/run_harness.h"
#include "internal/pqcrypto/device_keys.h"
#include "internal/types/test_key.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {
namespace {

using testing::Eventually;
using testing::Harness;
using ::testing::HasSubstr;
using testsupport::ReadFile;

// Returns 0 when stat fails; the token test reads a different inode as the file having been
// written anew.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A static peer with post-quantum keys of its own, added before the daemon registers, so that
// the daemon's node ID ("node-...") sorts first and it initiates the pair's session.
std::string AddPQPeer(Harness& h) {
  // The peer's post-quantum keys live in their own temporary directory, apart from the daemon's
  // state directory.
  testsupport::TempDir keys("qv-peer-keys");
  auto dk = pqcrypto::LoadOrCreateDeviceKeys(keys.path());
  EXPECT_TRUE(dk.ok());
  types::Node peer;
  peer.Name = "peer";
  // A fresh random key gives each call a distinct peer.
  peer.Key = types::testing::NewKey().Public().value();
  const auto kem = dk->KEMPublicKey();
  const auto mldsa = dk->MLDSAPublicKey();
  peer.PQKEMPublicKey = Bytes(kem.begin(), kem.end());
  peer.PQSigningPublicKey = Bytes(mldsa.begin(), mldsa.end());
  // The coordinator assigns the ID and returns it, and the tests compare it with the daemon's own
  // ID.
  return h.coord->AddNode(peer);
}

// Runs a daemon until its first poll is answered and it waits out the poll pause.
void StartPolling(Harness& h, Config cfg) {
  h.Make(std::move(cfg));
  h.Start();
  ASSERT_TRUE(h.WaitLines("msg=\"mesh up\"", 1));
  // On the fake clock a poll takes no time, so after an unchanged answer the daemon sleeps the
  // whole minimum poll interval, which these tests expect to be 1s.
  ASSERT_TRUE(h.WaitSleeping(1s));
  ASSERT_EQ(h.coord->Polls().size(), 1u);
}

TEST(ControlSession, RegistersPersistsAndRuns) {
  Harness h;
  StartPolling(h, h.Base());
  const auto node = h.coord->NodeByKey(h.d->PublicKey());
  ASSERT_TRUE(node.has_value());
  // The node ID and the session token on disk must match what the coordinator handed out at
  // registration.
  EXPECT_EQ(ReadFile(h.state.File("node.id")), node->ID);
  EXPECT_EQ(ReadFile(h.state.File("session.token")), h.coord->TokenOf(node->ID));
  EXPECT_FALSE(h.coord->TokenOf(node->ID).empty());
  EXPECT_EQ(h.State(), "Running");
  EXPECT_FALSE(h.d->Status().EnrollmentRequired);

  // What the registration told the coordinator about this device.
  EXPECT_EQ(node->Platform, "macos");
  EXPECT_EQ(node->Name, "laptop");
  EXPECT_EQ(node->Endpoints, std::vector<std::string>{"192.0.2.10:41641"});
  EXPECT_EQ(node->PQKEMPublicKey.size(), 1184u);
  EXPECT_EQ(node->PQSigningPublicKey.size(), 1952u);
  const auto up = h.Lines("msg=\"mesh up\"");
  ASSERT_EQ(up.size(), 1u);
  // peers=0 because no other node exists; the IP is the first mesh IP the coordinator assigned.
  EXPECT_THAT(up[0], HasSubstr("node=" + node->ID + " ip=" + node->MeshIPs[0] + " peers=0"));
}

TEST(ControlSession, TheSmallerIDPublishesThePostQuantumSession) {
  Harness h;
  const std::string peer = AddPQPeer(h);
  Config cfg = h.Base();
  // With RequirePQC set, registration has to publish a post-quantum session for the peer before
  // the map is applied.
  cfg.RequirePQC = true;
  h.Make(cfg);
  h.Start();
  ASSERT_TRUE(h.WaitLines("msg=\"mesh up\"", 1));
  const std::string own = h.coord->NodeByKey(h.d->PublicKey())->ID;
  // This checks the test's premise: the daemon is the initiator only because its ID sorts first.
  ASSERT_LT(own, peer);
  const auto sessions = h.coord->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].InitiatorID, own);
  EXPECT_EQ(sessions[0].RecipientID, peer);
  EXPECT_THAT(h.Lines("msg=\"mesh up\"").at(0), HasSubstr("peers=1"));
}

TEST(ControlSession, FailuresEndTheSessionAndSetTheWait) {
  // Builds the coordinator's JSON error body; the session's error text then reads "coord error
  // <code> (<status>): no".
  const auto refusal = [](const char* code) {
    return std::string("{\"code\":\"") + code + "\",\"message\":\"no\"}";
  };
  const struct {
    const char* name;
    const char* path;  // where the fixture refuses, twice; "" for the engine's refusal
    int status;
    std::string body;
    std::string err;          // the WARN line's err
    bool enrollment;          // the status flag afterwards
    const char* second_wait;  // the wait after the second failure in a row
    bool pq_peer = false;     // a peer this node must publish a session for
  } cases[] = {
      {"unauthorized", "/v1/register", 401, refusal("unauthorized"),
       "coord error unauthorized (401): no", true, "2s"},
      {"session required", "/v1/register", 401, refusal("session_required"),
       "coord error session_required (401): no", true, "2s"},
      {"identity conflict", "/v1/register", 409, refusal("machine_identity_conflict"),
       "coord error machine_identity_conflict (409): no", true, "2s"},
      {"other refusal", "/v1/register", 400, refusal("bad_request"),
       "coord error bad_request (400): no", false, "2s"},
      {"registration map refused", "", 0, "", "apply initial netmap: engine says no", false, "2s"},
      {"session publication refused", "/v1/pqsession", 500, "",
       "publish PQ session for peer: coord /v1/pqsession: status 500", false, "2s", true},
      // The session registered before the poll failed, so the wait starts over.
      {"poll fails", "/v1/poll", 502, "bad gateway", "coord /v1/poll: status 502", false, "1s"},
  };
  // Each case gets a fresh harness, so no failure or backoff is carried over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Config cfg = h.Base();
    cfg.AuthKey = "enrolled";  // so the flag starts cleared
    if (c.pq_peer) {
      AddPQPeer(h);
      cfg.RequirePQC = true;
    }
    // Failing twice makes both the first attempt and the retry fail, which yields the two WARN
    // lines. The engine case fails Reconfigure, which registration reaches while applying its
    // initial map.
    if (*c.path) {
      h.coord->FailNext(c.path, c.status, c.body, 2);
    } else {
      h.engine->FailNext("Reconfigure", 2, Error::New("engine says no"));
    }
    h.Make(cfg);
    ASSERT_FALSE(h.d->Status().EnrollmentRequired);
    h.Start();
    const std::string warn = "msg=\"control session ended, retrying\"";
    ASSERT_TRUE(h.WaitLines(warn, 1));
    ASSERT_TRUE(h.WaitSleeping(1s));
    // Only the unauthorized, session-required and identity-conflict refusals set the enrollment
    // flag; a 400 refusal or a later failure leaves it cleared.
    EXPECT_EQ(h.d->Status().EnrollmentRequired, c.enrollment);
    // Advancing 1s ends the first wait. A second failure in a row doubles the wait to 2s, except
    // in the poll case.
    h.clock.Advance(1s);
    ASSERT_TRUE(h.WaitLines(warn, 2));
    const auto lines = h.Lines(warn);
    EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
    EXPECT_THAT(lines[0], HasSubstr("err=\"" + c.err + "\""));
    EXPECT_THAT(lines[0], HasSubstr("backoff=1s"));
    EXPECT_THAT(lines[1], HasSubstr(std::string("backoff=") + c.second_wait));
    // After a poll failure a map has already been committed, so markControlRetrying keeps Running;
    // failures before any map leave Starting.
    EXPECT_EQ(h.State(), std::string(c.path) == "/v1/poll" ? "Running" : "Starting");
  }
}

TEST(ControlSession, ARefusedPollMapIsAskedForAgain) {
  Harness h;
  StartPolling(h, h.Base());
  const uint64_t registered = h.coord->Polls()[0].KnownVersion;

  types::Node peer;
  peer.Name = "peer";
  peer.Key = types::testing::NewKey().Public().value();
  // Adding a node raises the coordinator's version, so the next poll answer comes back changed.
  h.coord->AddNode(peer);
  const uint64_t next = h.coord->Version();
  // Only the first Reconfigure fails, so the map sent again on the next poll applies.
  h.engine->FailNext("Reconfigure", 1, Error::New("engine says no"));
  h.clock.Advance(1s);
  ASSERT_TRUE(h.WaitLines("msg=\"apply netmap failed\"", 1));
  // A refused map is no progress: the next poll still waits out the pause.
  ASSERT_TRUE(h.WaitSleeping(1s));
  h.clock.Advance(1s);
  ASSERT_TRUE(h.WaitLines("msg=\"netmap updated\"", 1));
  ASSERT_TRUE(h.WaitSleeping(1s));

  std::vector<uint64_t> known;
  for (const auto& p : h.coord->Polls()) known.push_back(p.KnownVersion);
  // Poll 1 is unchanged, poll 2 gets the map that is refused, and poll 3 still sends the
  // registered version, gets the map again and applies it. Poll 4 follows at once, with no pause,
  // sending the new version.
  EXPECT_EQ(known, (std::vector<uint64_t>{registered, registered, registered, next}));
  EXPECT_THAT(h.Lines("msg=\"apply netmap failed\"")[0],
              HasSubstr("level=ERROR msg=\"apply netmap failed\" err=\"engine says no\""));
  EXPECT_THAT(h.Lines("msg=\"netmap updated\"")[0],
              HasSubstr("version=" + std::to_string(next) + " peers=1"));
  EXPECT_EQ(h.State(), "Running");
}

TEST(ControlSession, SavesATokenFromAnyPollAnswerAndOnlyThen) {
  Harness h;
  StartPolling(h, h.Base());
  const std::string id = h.coord->NodeByKey(h.d->PublicKey())->ID;
  const std::string file = h.state.File("session.token");
  // The inode after registration's write serves as the baseline.
  const ino_t registered = Inode(file);

  // The coordinator puts the new token into its next poll answer.
  const std::string rotated = h.coord->RotateToken(id);
  h.clock.Advance(1s);
  // Eventually is needed because the daemon's own thread writes the file after the poll returns.
  ASSERT_TRUE(Eventually([&] { return ReadFile(file).find(rotated) != std::string::npos; }));
  const ino_t saved = Inode(file);
  EXPECT_NE(saved, registered);

  // An answer without a token writes nothing.
  ASSERT_TRUE(h.WaitSleeping(1s));
  h.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return h.coord->Polls().size() == 3; }));
  ASSERT_TRUE(h.WaitSleeping(1s));
  // The token equals the one already saved, so the file is not written again and its inode stays
  // the same.
  EXPECT_EQ(Inode(file), saved);
  // Later polls carry the rotated token, so the client adopted it.
  EXPECT_EQ(h.coord->Polls()[2].SessionToken, rotated);
}

TEST(ControlSession, UnchangedAnswersArePolledOncePerSecond) {
  Harness h;
  StartPolling(h, h.Base());
  // Each round stops 1ms short of the pause: the daemon is still asleep with 1ms left and no new
  // poll has gone out. The last 1ms then releases exactly one poll.
  for (size_t i = 1; i <= 4; ++i) {
    h.clock.Advance(999ms);
    // Still in the same pause.
    ASSERT_TRUE(h.WaitSleeping(1ms));
    EXPECT_EQ(h.coord->Polls().size(), i);
    h.clock.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return h.coord->Polls().size() == i + 1; }));
    ASSERT_TRUE(h.WaitSleeping(1s));
  }
}

TEST(ControlSession, EachPollReportsRegionAndExitUsage) {
  Harness h;
  StartPolling(h, h.Base());
  auto first = h.coord->Polls()[0];
  EXPECT_EQ(first.Platform, "macos");
  // No location has been set yet, so the region is reported empty.
  EXPECT_EQ(first.LocationRegion, "");
  EXPECT_EQ(first.Endpoints, std::vector<std::string>{"192.0.2.10:41641"});
  EXPECT_EQ(first.SelectedExitID, "");

  // For these coordinates georegion gives "europe-west", as checked after the next poll.
  ASSERT_TRUE(h.d->SetSystemLocation(51.5, -0.1).ok());
  types::Node exit;
  exit.ID = "exit-1";
  exit.Name = "exit";
  exit.Role = "exit";
  exit.Key = types::testing::NewKey().Public().value();
  {
    // The exit is placed straight into the committed state under the daemon's mutex, as a commit
    // would leave it.
    auto lock = DaemonTestAccess::LockMu(*h.d);
    DaemonTestAccess::lastNetmap(*h.d).Peers.push_back(exit);
    DaemonTestAccess::exit(*h.d).exitPeerKey = exit.Key;
  }
  h.clock.Advance(1s);
  // What it reports changes the map, so the answer comes back changed.
  ASSERT_TRUE(Eventually([&] { return h.coord->Polls().size() >= 2; }));
  const auto second = h.coord->Polls()[1];
  EXPECT_EQ(second.LocationRegion, "europe-west");
  EXPECT_EQ(second.SelectedExitID, "exit-1");
  // exitRouted was never set, so the exit is reported as selected but not active.
  EXPECT_EQ(second.ActiveExitID, "");
  // The coordinator stores the reported region on the node itself.
  EXPECT_EQ(h.coord->Node(second.NodeID)->LocationRegion, "europe-west");
}

TEST(ControlSession, ExitUsageFollowsTheCommittedExit) {
  Harness h;
  Daemon& d = h.Make(h.Base());
  types::Node plain, exit;
  plain.ID = "plain-1";
  plain.Name = "exit";  // the same name as the exit: the committed key decides
  plain.Role = "plain";
  plain.Key = types::testing::NewKey().Public().value();
  exit.ID = "exit-1";
  exit.Name = "exit";
  exit.Role = "exit";
  exit.Key = types::testing::NewKey().Public().value();
  const struct {
    const char* name;
    bool committed;  // exitPeerKey is the exit's
    bool in_map;
    bool routed;
    bool verified;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"no exit selected", false, true, true, true, {"", ""}},
      {"selected, routes not yet in place", true, true, false, true, {"exit-1", ""}},
      {"routed, traffic not yet verified", true, true, true, false, {"exit-1", ""}},
      {"routed and verified", true, true, true, true, {"exit-1", "exit-1"}},
      {"gone from the map", true, false, true, true, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = DaemonTestAccess::LockMu(d);
      // The preferred exit names both peers and stays the same in every case, so only the
      // committed key can tell them apart.
      DaemonTestAccess::exit(d).preferredExit = "exit";
      auto& peers = DaemonTestAccess::lastNetmap(d).Peers;
      peers = {plain};
      if (c.in_map) peers.push_back(exit);
      // A zero key means no exit was committed.
      DaemonTestAccess::exit(d).exitPeerKey = c.committed ? exit.Key : types::Key{};
      DaemonTestAccess::exit(d).exitRouted = c.routed;
      DaemonTestAccess::status(d).ExitTrafficVerified = c.verified;
    }
    // The active exit is reported only when the exit is routed and its traffic is verified. A
    // committed key with no matching peer in the map reports nothing.
    EXPECT_EQ(d.reportedExitUsage(), c.want);
  }
}

TEST(ControlSession, LocationAndNames) {
  Harness h;
  Daemon& d = h.Make(h.Base());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // These coordinates map to "asia-east", which must survive the rejected calls below.
  ASSERT_TRUE(d.SetSystemLocation(35.7, 139.7).ok());
  const struct {
    double lat, lon;
  } bad[] = {{90.5, 0}, {-90.5, 0}, {0, 180.5}, {0, -181}, {nan, 0}, {0, nan}};
  for (const auto& b : bad) {
    Error e = d.SetSystemLocation(b.lat, b.lon);
    EXPECT_EQ(e.message(), "invalid system location") << b.lat << "," << b.lon;
  }
  // The rejected calls left the earlier region in place.
  EXPECT_EQ(d.deviceMetadata(), (std::pair<std::string, std::string>{"macos", "asia-east"}));

  types::Node self, both, six;
  self.Name = "laptop";
  self.MeshIPs = {"100.64.0.1"};
  both.Name = "both";
  both.MeshIPs = {"fd7a:115c:a1e0::2", "100.64.0.2"};
  six.Name = "six";
  six.MeshIPs = {"fd7a:115c:a1e0::3"};
  const std::vector<types::Node> peers = {both, six};
  // The zone is rebuilt directly from self and the peers, without a map being applied.
  DaemonTestAccess::zone(d)->Rebuild(self, peers);
  const struct {
    std::string name;
    std::optional<std::string> want;
  } names[] = {
      {DaemonTestAccess::zone(d)->FQDN("both", both.User), "100.64.0.2"},
      {DaemonTestAccess::zone(d)->FQDN("six", six.User), "fd7a:115c:a1e0::3"},
      {DaemonTestAccess::zone(d)->FQDN("nobody", ""), std::nullopt},
  };
  // "both" resolves to its IPv4 address because Resolve tries A records before AAAA, "six" falls
  // through to its AAAA record, and an unknown name gives nullopt.
  for (const auto& n : names) EXPECT_EQ(d.Resolve(n.name), n.want) << n.name;
}

}  // namespace
}  // namespace qv::daemon
