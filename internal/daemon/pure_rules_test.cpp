// The daemon's plain decision rules: listen port, resolver text, relay specs, status entries and
// exit matching, and the underlay address lists.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "internal/daemon/dns_switch.h"
#include "internal/daemon/listen_port.h"
#include "internal/daemon/peer_status.h"
#include "internal/daemon/relay_spec.h"
#include "internal/daemon/status/status_json.h"
#include "internal/daemon/underlay.h"
#include "internal/types/test_key.h"
#include "test/support/peer_process.h"

namespace qv::daemon {
namespace {

using types::testing::KeyFromHex;

// The fixed vectors catch a change to the hashing, byte order or range mapping that the range test
// below would miss, because a changed derivation can still land inside 30000 to 60999.
TEST(ListenPort, MatchesAnIndependentDerivation) {
  // SHA-256("quorvalen-listen-port-v1\0" || key), first four bytes big-endian, % 31000 + 30000,
  // computed outside this code base.
  const struct {
    const char* key_hex;
    uint16_t port;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", 32233},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 59595},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 51073},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceListenPort(KeyFromHex(c.key_hex)), c.port) << c.key_hex;
  }
}

// The fixed seed gives the same 2,000 keys on every run, so a failure here reproduces exactly.
TEST(ListenPort, StaysInRangeAndSpreads) {
  std::mt19937_64 rng(25);
  // Among 2,000 draws from 31,000 values about 2000·1999/2/31000 ≈ 64 pairs are expected to
  // collide, which leaves roughly 1,935 distinct ports; 1,900 leaves room for chance while still
  // failing a derivation that reads only a few key bytes.
  std::set<uint16_t> ports;
  for (int i = 0; i < 2000; ++i) {
    std::array<uint8_t, 32> b{};
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const uint16_t p = deviceListenPort(types::Key(b));
    // These bounds follow from % 31000 + 30000: remainders 0 to 30999 become ports 30000 to 60999.
    ASSERT_GE(p, 30000);
    ASSERT_LE(p, 60999);
    ports.insert(p);
  }
  // 2,000 draws from 31,000 values collide only rarely; a derivation that ignored most of the
  // key would not come close.
  EXPECT_GT(ports.size(), 1900u);
}

// Port 53 is added only when the input names no port. A bare IPv6 literal is bracketed so that its
// colons are not read as a port separator. A hostname gets the same default.
TEST(Resolver, Normalize) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"},
      {"[2001:db8::53]:853", "[2001:db8::53]:853"},
      {"dns.example.test", "dns.example.test:53"},
      {"dns.example.test:54", "dns.example.test:54"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeResolver(c.in), c.want) << c.in;
}

// The cases split a spec on "|" into address, transport and a fourth admission field. Unknown
// names such as quic, and names in the wrong case such as WSS, fall back to plain. Fields after
// the fourth are ignored. The admission bytes are kept as given, even bytes that are not text.
TEST(RelaySpec, FieldsAndTransports) {
  const struct {
    const char* spec;
    const char* address;
    const char* transport;
    std::string admission;
  } cases[] = {
      {"relay.example.test:443|wss|relay.example.test", "relay.example.test:443", "wss", ""},
      {"192.0.2.1:8443", "192.0.2.1:8443", "plain", ""},
      {"192.0.2.1:8443|quic|x|adm", "192.0.2.1:8443", "plain", "adm"},
      {"192.0.2.1:1|obfs|secret|a|ignored", "192.0.2.1:1", "obfs", "a"},
      {"192.0.2.1:1|wscamo|front.example.test", "192.0.2.1:1", "wscamo", ""},
      {"192.0.2.1:1|tlscamo|front.example.test||", "192.0.2.1:1", "tlscamo", ""},
      {"192.0.2.1:1|WSS|x", "192.0.2.1:1", "plain", ""},
      {"192.0.2.1:1|plain||\x01\xff", "192.0.2.1:1", "plain", "\x01\xff"},
      {"", "", "plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const relaySpec got = parseRelaySpec(c.spec, nullptr);
    EXPECT_EQ(got.address, c.address);
    // The transport is non-null even for an empty or unknown spec, so Name() is safe to call in
    // every case.
    ASSERT_NE(got.transport, nullptr);
    EXPECT_EQ(got.transport->Name(), c.transport);
    EXPECT_EQ(std::string(got.admission.begin(), got.admission.end()), c.admission);
  }
}

// Only name, role and mesh addresses are set, and every other field keeps its default; ExitClients
// sets the exit and presence fields itself afterwards.
types::Node Node(std::string name, std::string role, std::vector<std::string> mesh) {
  types::Node n;
  n.Name = std::move(name);
  n.Role = std::move(role);
  n.MeshIPs = std::move(mesh);
  return n;
}

// A match needs a role of exactly "exit" plus an exact name or mesh address. An IPv6 choice
// matches both its canonical text and the map's spelling, but no third spelling. A mesh entry that
// is not an address still matches its exact text. An empty choice never matches.
TEST(ExitChoice, PeerMatches) {
  const types::Node exit = Node("tokyo", "exit", {"100.64.0.7", "fd00:0:0::7"});
  const struct {
    types::Node node;
    const char* name;
    bool match;
  } cases[] = {
      {exit, "tokyo", true},
      {exit, "100.64.0.7", true},
      {exit, "fd00::7", true},      // the address's text form
      {exit, "fd00:0:0::7", true},  // and the map's spelling, which the status shows
      {exit, "fd00:0::7", false},
      {exit, "Tokyo", false},
      {exit, " tokyo", false},
      {exit, "", false},
      {Node("", "exit", {}), "", false},  // no choice is never a match
      {Node("tokyo", "plain", {"100.64.0.7"}), "tokyo", false},
      {Node("tokyo", "subnet-router", {}), "tokyo", false},
      {Node("tokyo", "Exit", {}), "tokyo", false},
      {Node("x", "exit", {"not-an-ip"}), "not-an-ip", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerMatches(c.node, c.name), c.match) << c.node.Name << " / " << c.name;
  }
}

// A node counts as a client only when its selected exit equals a non-empty self. If it is offline
// the state is offline. If it is online, the state is active when its active exit is self and
// connecting otherwise.
TEST(ExitClients, StateFromSelectionAndPresence) {
  types::Node n = Node("c", "plain", {"100.64.0.3", "100.64.0.4"});
  n.LastSeen = *ParseRFC3339("2026-03-01T10:00:00.5+09:00");
  const struct {
    const char* self;
    const char* selected;
    const char* active;
    bool online;
    const char* state;  // nullptr: not a client
  } cases[] = {
      {"me", "me", "me", true, "active"},        {"me", "me", "", true, "connecting"},
      {"me", "me", "other", true, "connecting"}, {"me", "me", "me", false, "offline"},
      {"me", "other", "me", true, nullptr},      {"", "", "", true, nullptr},
      {"me", "", "me", true, nullptr},
  };
  for (const auto& c : cases) {
    n.SelectedExitID = c.selected;
    n.ActiveExitID = c.active;
    n.Online = c.online;
    const auto got = exitClientStatus(c.self, n);
    if (c.state == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.selected;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->State, c.state);
    // The client's mesh IP is the first of the node's two addresses.
    EXPECT_EQ(got->MeshIP, "100.64.0.3");
    EXPECT_EQ(got->Online, c.online);
    EXPECT_TRUE(got->LastSeen == n.LastSeen);
  }
}

// Binary mode keeps line endings byte for byte. A missing file yields an empty string, so the
// comparison fails rather than the test crashing.
std::string Golden(const std::string& name) {
  std::ifstream in(testsupport::SourceDir() + "/testdata/daemon/status/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rich record built from a map as the coordination server sends it, with the path types
// the daemon recorded; it must be byte for byte the record the clients' tests decode.
TEST(StatusFromMap, RichGolden) {
  // The escaped angle brackets, the ampersand, the line-separator character and the query in the
  // coordinator URL make the golden pin how each is escaped. Fractional seconds with non-UTC
  // offsets pin how lastSeen is written back out.
  const std::string map_json = R"({"version":42,
    "self":{"id":"self-id","name":"exit-tokyo","platform":"macos","role":"exit","online":true,
      "key":"BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=","meshIPs":["100.64.0.1"]},
    "peers":[
      {"id":"p1","name":"\u003cscript\u003e&","platform":"macos","remoteAccessAllowed":true,
       "key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","meshIPs":["100.64.0.2","fd00::2"],
       "role":"plain","online":true,"lastSeen":"2026-03-01T10:00:00.120000000+09:00",
       "selectedExitID":"self-id","activeExitID":"self-id"},
      {"id":"p2","name":"line\u2028sep","key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
       "role":"subnet-router","selectedExitID":"self-id","activeExitID":"self-id"},
      {"id":"p3","name":"exit-osaka","key":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=",
       "meshIPs":["fd00:5151::3"],"role":"exit","online":true,
       "lastSeen":"2026-02-28T23:59:59.000000001-05:30","selectedExitID":"self-id"}]})";
  auto nm = types::FromJSON<types::Netmap>(map_json);
  ASSERT_TRUE(nm.ok()) << nm.error().message();

  Status s;
  s.State = std::string(kStateRunning);
  s.CoordURL = "https://coord.example.test/base?x=1&y=2";
  s.Version = nm->Version;
  s.Self = peerStatusFromNode(nm->Self);
  // Each path type goes to the peer at the same index in map order. A status freshly built from
  // the map shows "-" until the daemon records a path.
  const char* recorded[] = {"direct", "relay", "exit"};
  for (size_t i = 0; i < nm->Peers.size(); ++i) {
    PeerStatus p = peerStatusFromNode(nm->Peers[i]);
    EXPECT_EQ(p.PathType, "-");
    p.PathType = recorded[i];
    s.Peers.push_back(p);
    // All three peers select self-id, so each one becomes an exit client. Its state then follows
    // from its active exit and online flag, and p2 stays offline because it has no online field.
    if (auto c = exitClientStatus(nm->Self.ID, nm->Peers[i])) s.ExitClients.push_back(*c);
  }
  s.ActiveExit = s.SelectedExit = "exit-osaka";
  s.ExitTrafficVerified = true;
  s.KillSwitch = true;
  s.DNS = "192.0.2.53";
  // Marshal's output has no trailing newline, and the golden file ends with one.
  EXPECT_EQ(json::Marshal(s) + "\n", Golden("rich.json"));
}

TEST(Underlay, ParseAddrPorts) {
  const std::vector<std::string> in = {"192.0.2.1:80", "[::ffff:192.0.2.1]:80", "x",
                                       "192.0.2.1",    "[2001:db8::1]:443",     "192.0.2.1:81",
                                       "192.0.2.1:80"};
  std::vector<std::string> got;
  for (const auto& ep : parseAddrPorts(in)) got.push_back(ep.String());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1:80", "[2001:db8::1]:443", "192.0.2.1:81"}));
}

// Loopback, link-local, multicast, unspecified and mesh-range addresses are dropped, as is the
// unparseable entry. Public and private underlay addresses are kept.
TEST(Underlay, PhysicalTransportAddrsNeverPinLocalOrMeshAddresses) {
  const std::vector<std::string> in = {"198.51.100.7:41641",
                                       "127.0.0.1:40001",
                                       "[::1]:1",
                                       "169.254.3.3:1",
                                       "[fe80::1%en0]:1",
                                       "224.0.0.9:1",
                                       "0.0.0.0:1",
                                       "[::]:1",
                                       "100.64.0.9:41641",
                                       "10.0.0.1:41641",
                                       "198.51.100.7:9",
                                       "[::ffff:203.0.113.5]:1",
                                       "bad"};
  std::vector<std::string> got;
  for (const auto& a : physicalTransportAddrs(in)) got.push_back(a.String());
  // Private addresses stay (they are routed like any other underlay address); an address with
  // two ports is listed once per port.
  EXPECT_EQ(got,
            (std::vector<std::string>{"198.51.100.7", "10.0.0.1", "198.51.100.7", "203.0.113.5"}));
}

}  // namespace
}  // namespace qv::daemon
