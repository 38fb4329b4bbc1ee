/*
 * Pins the JSON form of the status records and the mesh constants. Builder functions make fixed
 * Status values. The tests compare each encoding byte for byte with a golden file, then decode
 * that golden and require the same record, which holds encoder and decoder to each other. Further
 * tests cover null versus omitted keys, escaping of hostile names, field paths in type errors, and
 * the mesh range and domain.
 */
#include "internal/daemon/status/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/daemon/status/mesh.h"
#include "internal/daemon/status/status_json.h"
#include "test/support/peer_process.h"

namespace qv::daemon {
namespace {

// Reads in binary mode so line endings stay as stored. A missing file fails the expectation and
// yields an empty string.
std::string Golden(const std::string& name) {
  std::ifstream in(testsupport::SourceDir() + "/testdata/daemon/status/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// On a parse failure the expectation fails and the zero OffsetTime is returned, so a builder still
// finishes its record.
OffsetTime At(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : OffsetTime{};
}

// A record before enrollment: defaults everywhere except state, URL and two flags. Peers is
// therefore empty and encodes as null, and selectedExit and exitClients are omitted.
Status NewRecord() {
  Status s;
  s.State = std::string(kStateStopped);
  s.CoordURL = "https://coord.example.test";
  s.EnrollmentRequired = true;
  s.InternetFallback = true;
  return s;
}

// A running node with an empty map: Self is filled, there are no peers and DNS is system.
Status EmptyMapRecord() {
  Status s;
  s.State = std::string(kStateRunning);
  s.CoordURL = "http://127.0.0.1:8080";
  s.Version = 3;
  s.Self = {.Name = "mac-mini",
            .MeshIP = "100.64.0.9",
            .KeyShort = "BQUFBQUF\u2026",
            .Role = "plain",
            .Online = true,
            .PathType = std::string(kPathNone)};
  s.DNS = "system";
  return s;
}

// Gathers edge cases in one record: names with HTML characters and with U+2028, an entry with no
// mesh address, an IPv6 mesh address, and last-seen times with positive and negative offsets and
// nanosecond fractions that must survive unchanged.
Status RichRecord() {
  Status s;
  s.State = std::string(kStateRunning);
  s.CoordURL = "https://coord.example.test/base?x=1&y=2";
  s.Version = 42;
  s.Self = {.Name = "exit-tokyo",
            .MeshIP = "100.64.0.1",
            .KeyShort = "BQUFBQUF\u2026",
            .Role = "exit",
            .Platform = "macos",
            .Online = true,
            .PathType = "-"};
  s.Peers = {
      {.Name = "<script>&",
       .MeshIP = "100.64.0.2",
       .KeyShort = "AQEBAQEB\u2026",
       .Role = "plain",
       .Platform = "macos",
       .RemoteAccessAllowed = true,
       .Online = true,
       .PathType = "direct"},
      {.Name = "line\u2028sep",
       .KeyShort = "AgICAgIC\u2026",
       .Role = "subnet-router",
       .PathType = "relay"},
      {.Name = "exit-osaka",
       .MeshIP = "fd00:5151::3",
       .KeyShort = "AwMDAwMD\u2026",
       .Role = "exit",
       .Online = true,
       .PathType = "exit"},
  };
  s.ActiveExit = "exit-osaka";
  s.SelectedExit = "exit-osaka";
  s.ExitTrafficVerified = true;
  s.KillSwitch = true;
  s.DNS = "192.0.2.53";
  s.ExitClients = {
      {.Name = "<script>&",
       .MeshIP = "100.64.0.2",
       .State = "active",
       .Online = true,
       .LastSeen = At("2026-03-01T10:00:00.120000000+09:00")},
      {.Name = "line\u2028sep", .State = "offline"},
      {.Name = "exit-osaka",
       .MeshIP = "fd00:5151::3",
       .State = "connecting",
       .Online = true,
       .LastSeen = At("2026-02-28T23:59:59.000000001-05:30")},
  };
  return s;
}

// Fills every field with a non-empty or true value, so no key is omitted and the key list below
// sees each one. Version is UINT64_MAX to show the full unsigned range survives JSON. One peer and
// one exit client make each nested key list appear once.
Status ContractRecord() {
  const PeerStatus laptop{.Name = "laptop",
                          .MeshIP = "100.64.0.2",
                          .KeyShort = "AQEBAQEB\u2026",
                          .Role = "exit",
                          .Platform = "macos",
                          .RemoteAccessAllowed = true,
                          .Online = true,
                          .PathType = "exit"};
  Status s;
  s.State = "Running";
  s.CoordURL = "https://coord.example.test";
  s.Version = UINT64_MAX;
  s.Self = {.Name = "gw",
            .MeshIP = "100.64.0.1",
            .KeyShort = "BQUFBQUF\u2026",
            .Role = "exit",
            .Platform = "macos",
            .RemoteAccessAllowed = true,
            .Online = true,
            .PathType = "-"};
  s.Peers = {laptop};
  s.EnrollmentRequired = true;
  s.ActiveExit = "laptop";
  s.SelectedExit = "laptop";
  s.ExitTrafficVerified = true;
  s.KillSwitch = true;
  s.InternetFallback = true;
  s.DNS = "192.0.2.53:5353";
  s.ExitClients = {{.Name = "laptop",
                    .MeshIP = "100.64.0.2",
                    .State = "active",
                    .Online = true,
                    .LastSeen = At("2026-01-02T03:04:05Z")}};
  return s;
}

// Each golden is one local-API answer: the record's JSON and a line feed. Reading it back must
// give the record again, so a client that decodes and re-encodes changes nothing.
TEST(StatusJSON, GoldensByteForByteAndBack) {
  const struct {
    const char* file;
    Status record;
  } cases[] = {
      {"new.json", NewRecord()},
      {"empty_map.json", EmptyMapRecord()},
      {"rich.json", RichRecord()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string golden = Golden(c.file);
    // Marshal writes compact JSON without a line feed; the golden holds one more.
    EXPECT_EQ(json::Marshal(c.record) + "\n", golden);
    auto back = json::Unmarshal<Status>(golden);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.record);
  }
}

// What the command-line client and the app rely on: every key, in this order, with these types.
TEST(StatusJSON, ClientsContract) {
  const std::string golden = Golden("contract.json");
  const Status record = ContractRecord();
  // Two-space indentation puts each key on its own line, which the key scan below depends on.
  EXPECT_EQ(json::MarshalIndent(record, "", "  ") + "\n", golden);
  auto back = json::Unmarshal<Status>(golden);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, record);

  const std::vector<std::string> keys_in_order = {"state",
                                                  "coordURL",
                                                  "netmapVersion",
                                                  "self",
                                                  "name",
                                                  "meshIP",
                                                  "keyShort",
                                                  "role",
                                                  "platform",
                                                  "remoteAccessAllowed",
                                                  "online",
                                                  "pathType",
                                                  "peers",
                                                  "name",
                                                  "meshIP",
                                                  "keyShort",
                                                  "role",
                                                  "platform",
                                                  "remoteAccessAllowed",
                                                  "online",
                                                  "pathType",
                                                  "enrollmentRequired",
                                                  "activeExit",
                                                  "selectedExit",
                                                  "exitTrafficVerified",
                                                  "killSwitch",
                                                  "internetFallback",
                                                  "dns",
                                                  "exitClients",
                                                  "name",
                                                  "meshIP",
                                                  "state",
                                                  "online",
                                                  "lastSeen"};
  std::vector<std::string> keys;
  // For each line of the indented golden, skips leading spaces. If what follows is a quoted string
  // ending in a colon, it is recorded as a key. The line   "state": "Running", yields state, while
  // a line holding only a string value is skipped. Nested keys come out in document order, so each
  // record's fields follow its parent key.
  for (size_t at = golden.find("\n"); at != std::string::npos; at = golden.find('\n', at + 1)) {
    const size_t open = golden.find_first_not_of(' ', at + 1);
    if (open == std::string::npos || golden[open] != '"') continue;
    const size_t close = golden.find('"', open + 1);
    if (golden.compare(close, 2, "\":") == 0)
      keys.push_back(golden.substr(open + 1, close - open - 1));
  }
  EXPECT_EQ(keys, keys_in_order);
}

TEST(StatusJSON, EmptyValuesAndOmittedKeys) {
  Status s;
  // Both vectors are empty, so peers must be written as null while exitClients is left out.
  s.Peers.clear();
  s.ExitClients.clear();
  const std::string text = json::Marshal(s);
  EXPECT_NE(text.find("\"peers\":null"), std::string::npos) << text;
  for (const char* absent :
       {"\"selectedExit\"", "\"exitClients\"", "\"platform\"", "\"remoteAccessAllowed\""}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
  }
  // Clients and the app's own model also meet `[]` from writers other than the daemon.
  auto back = json::Unmarshal<Status>(R"({"peers":[],"exitClients":null,"extra":{"x":1}})");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->Peers.empty());
  EXPECT_EQ(json::Marshal(*back), text);
}

TEST(StatusJSON, HostileNamesAreEscaped) {
  PeerStatus p;
  // The name holds an invalid 0xff byte, a quote, a backslash, a newline, a 0x01 control byte,
  // angle brackets and U+2029.
  p.Name = "a\xff\"\\\n\x01</b>\u2029";
  const std::string text = json::Marshal(p);
  EXPECT_EQ(text.substr(0, text.find(",\"meshIP\"")),
            R"({"name":"a\ufffd\"\\\n\u0001\u003c/b\u003e\u2029")");
  // Read back, the invalid byte is a real U+FFFD, never the raw byte again.
  auto back = json::Unmarshal<PeerStatus>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Name, "a\uFFFD\"\\\n\x01</b>\u2029");
}

// Each case puts a wrong type at a different depth. The error must contain the quoted path, with
// dots for objects and [index] for arrays. Negative and fractional numbers are refused for the
// unsigned version.
TEST(StatusJSON, WrongTypesNameTheField) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {R"({"netmapVersion":-1})", "\"netmapVersion\""},
      {R"({"netmapVersion":1.5})", "\"netmapVersion\""},
      {R"({"self":{"online":"yes"}})", "\"self.online\""},
      {R"({"peers":[{},{"name":7}]})", "\"peers[1].name\""},
      {R"({"exitClients":[{"lastSeen":"yesterday"}]})", "\"exitClients[0].lastSeen\""},
      {R"({"peers":{}})", "\"peers\""},
  };
  for (const auto& c : cases) {
    auto r = json::Unmarshal<Status>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message().find(c.field), std::string::npos) << r.error().message();
  }
  // Input cut off after a key fails rather than yielding a partial record.
  EXPECT_FALSE(json::Unmarshal<Status>("{\"state\":").ok());
}

TEST(Mesh, RangeAndDomain) {
  EXPECT_EQ(kMeshRange.String(), "100.64.0.0/10");
  // Tests both ends of the /10 and the first address outside it on each side. The IPv4-mapped IPv6
  // form must not count as inside.
  const struct {
    const char* addr;
    bool in;
  } cases[] = {{"100.64.0.0", true},
               {"100.127.255.255", true},
               {"100.128.0.0", false},
               {"100.63.255.255", false},
               {"::ffff:100.64.0.1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(kMeshRange.Contains(net::IPAddr::MustParse(c.addr)), c.in) << c.addr;
  }
  // A suffix of labels a name server can hold: lower case, no dots at either end.
  for (char ch : kMeshDomain) {
    EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.');
  }
  EXPECT_NE(kMeshDomain.front(), '.');
  EXPECT_NE(kMeshDomain.back(), '.');
}

}  // namespace
}  // namespace qv::daemon
