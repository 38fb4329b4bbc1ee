/*
 * Pins the JSON text of the coordination records byte for byte: the key order, which fields are
 * omitted when empty, nulls for empty lists, escaping, and time and number forms. The fixtures
 * FullNode and FullNetmap fill every field, so that nothing is omitted. They are written, read
 * back and written again to prove the round trip is exact and that equality sees every member.
 * Further cases cover what readers accept: unknown keys, nulls and missing keys. Others cover what
 * they refuse, with error messages that name the failing field by its path, array indices
 * included.
 */
#include "internal/types/records.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::types {
namespace {

// Used both to build keys with ParseKey and as the expected text in golden strings, so writing a
// parsed key must give back this exact text.
const std::string kKeyText = "+/8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0=";
// The text a default-constructed Key writes, as the minimal golden strings show.
const std::string kZeroKeyText = std::string(43, 'A') + "=";

// Every optional field is set non-empty, so the golden text shows every key of a Node.
Node FullNode() {
  Node n;
  n.ID = "n1";
  n.Name = "mac<1>";
  n.User = "ann@example.com";
  n.Platform = "macos";
  n.LocationRegion = "JP-13";
  n.LocationSource = "system";
  n.RemoteAccessAllowed = true;
  n.Key = *ParseKey(kKeyText);
  n.PQKEMPublicKey = {1, 2, 3};
  n.PQSigningPublicKey = {4, 5};
  n.MeshIPs = {"100.64.0.1", "fd00::1"};
  n.Endpoints = {"192.0.2.1:41641", "[2001:db8::1]:41641"};
  n.DiscoEndpoints = {"192.0.2.1:41642"};
  n.AllowedIPs = {"100.64.0.1/32", "0.0.0.0/0"};
  n.Role = std::string(kRoleExit);
  n.Capabilities = {.Exit = true, .Relay = false};
  n.Tags = {"tag:a"};
  n.Online = true;
  // The fraction has nine digits and the offset is negative, so both the nanoseconds and the
  // offset must survive a round trip.
  n.LastSeen = *ParseRFC3339("2025-01-02T03:04:05.123456789-07:00");
  n.SelectedExitID = "n9";
  n.ActiveExitID = "n8";
  n.Sig = {0xff};
  n.RouteSig = {0xfe, 0xfd};
  n.PQSig = {0};
  n.PQRouteSig = {1, 1, 1};
  return n;
}

// Byte fields appear as standard padded base64, and the keys follow the Fields order of the codec.
const std::string kFullNodeJSON =
    R"({"id":"n1","name":"mac\u003c1\u003e","user":"ann@example.com","platform":"macos",)"
    R"("locationRegion":"JP-13","locationSource":"system","remoteAccessAllowed":true,)"
    R"("key":"+/8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0=","pqKemPublicKey":"AQID",)"
    R"("pqSigningPublicKey":"BAU=","meshIPs":["100.64.0.1","fd00::1"],)"
    R"("endpoints":["192.0.2.1:41641","[2001:db8::1]:41641"],"discoEndpoints":["192.0.2.1:41642"],)"
    R"("allowedIPs":["100.64.0.1/32","0.0.0.0/0"],"role":"exit",)"
    R"("capabilities":{"exit":true,"relay":false},"tags":["tag:a"],"online":true,)"
    R"("lastSeen":"2025-01-02T03:04:05.123456789-07:00","selectedExitID":"n9",)"
    R"("activeExitID":"n8","sig":"/w==","routeSig":"/v0=","pqSig":"AA==","pqRouteSig":"AQEB"})";

// The omitted fields are absent, the lists are null and the zero time is written as
// "0001-01-01T00:00:00Z".
const std::string kMinimalNodeJSON =
    R"({"id":"","name":"","user":"","key":")" + kZeroKeyText +
    R"(","meshIPs":null,"endpoints":null,"allowedIPs":null,"role":"",)"
    R"("capabilities":{"exit":false,"relay":false},"tags":null,"online":false,)"
    R"("lastSeen":"0001-01-01T00:00:00Z"})";

Netmap FullNetmap() {
  Netmap m;
  // The largest uint64, to show the version is written and read without loss.
  m.Version = 18446744073709551615u;
  m.Self = FullNode();
  Node peer = FullNode();
  peer.ID = "n2";
  peer.Name = "peer \xe2\x80\xa8 two";
  // A default Node in the list checks that a minimal element round-trips inside an array.
  m.Peers = {peer, Node{}};
  m.PQSessions = {{"n1", "n2", {9, 9}, {8}}};
  m.Relays = {"relay.example:443|tlscamo|front.example|YWJj", "192.0.2.7:8443"};
  return m;
}

TEST(Records, NodeGoldenTextFullAndMinimal) {
  EXPECT_EQ(ToJSON(FullNode()), kFullNodeJSON);
  EXPECT_EQ(ToJSON(Node{}), kMinimalNodeJSON);

  // Reading a golden text and writing it again must give the same bytes.
  for (const std::string& text : {kFullNodeJSON, kMinimalNodeJSON}) {
    auto back = FromJSON<Node>(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(ToJSON(*back), text);
  }
  auto full = FromJSON<Node>(kFullNodeJSON);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, FullNode());
  // The offset "-07:00" is kept as -25200 seconds, not folded into UTC.
  EXPECT_EQ(full->LastSeen.offset_seconds, -7 * 3600);
  EXPECT_EQ(full->LastSeen.nanos, 123456789);
}

TEST(Records, NodeEqualityNoticesEveryKindOfField) {
  const Node base = FullNode();
  // Six copies of base, each changed in a different kind of member: key bytes, list, nested
  // struct, time, byte vector and bool.
  std::vector<Node> changed(6, base);
  changed[0].Key.mutable_bytes()[5] ^= 1;
  changed[1].MeshIPs.push_back("100.64.0.2");
  changed[2].Capabilities.Relay = true;
  // Equality compares the stored offset too, so a changed offset counts as a different time.
  changed[3].LastSeen.offset_seconds = 0;  // same wall text elsewhere, another offset
  changed[4].PQRouteSig.clear();
  changed[5].Online = false;
  for (size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i], base) << i;
  EXPECT_EQ(Node(base), base);
}

TEST(Records, NetmapWriteReadWriteIsByteIdentical) {
  const std::string once = ToJSON(FullNetmap());
  auto back = FromJSON<Netmap>(once);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, FullNetmap());
  EXPECT_EQ(ToJSON(*back), once);
  // The second peer starts the peers array, because the first entry of FullNetmap().Peers is that
  // peer.
  EXPECT_NE(once.find(R"("peers":[{"id":"n2","name":"peer \u2028 two")"), std::string::npos);
  EXPECT_NE(once.find(R"("pqSessions":[{"initiatorID":"n1","recipientID":"n2",)"
                      R"("ciphertext":"CQk=","signature":"CA=="}],"relays":[)"),
            std::string::npos);
  // rfind with start position 0 matches only at the front, so this checks that the text begins
  // with version and then self.
  EXPECT_EQ(once.rfind(R"({"version":18446744073709551615,"self":{"id":"n1",)", 0), 0u);

  // A map without sessions or relays leaves both out; an empty peer list is null.
  EXPECT_EQ(ToJSON(Netmap{}), R"({"version":0,"self":)" + kMinimalNodeJSON + R"(,"peers":null})");
}

// Unknown keys at any depth are skipped, and null for a key, a list, a nested object or a time
// reads as the empty value, giving exactly a default map apart from version and id.
TEST(Records, ReadersIgnoreUnknownKeysAndReadNullAsEmpty) {
  const std::string text =
      R"({"version":3,"future":{"a":[1,2,3]},"self":{"id":"s","key":null,"meshIPs":null,)"
      R"("capabilities":null,"lastSeen":null,"sig":null,"extra":true},"peers":null,)"
      R"("pqSessions":null,"relays":null})";
  auto m = FromJSON<Netmap>(text);
  ASSERT_TRUE(m.ok()) << m.error().message();
  Netmap want;
  want.Version = 3;
  want.Self.ID = "s";
  EXPECT_EQ(*m, want);
}

TEST(Records, RegisterRequestKeepsRequiredKeysAndNeverSendsPrivateFields) {
  RegisterRequest r;
  r.Hostname = "mac";
  r.Role = std::string(kRolePlain);
  r.BindMachineIdentity = true;
  r.LocationSource = "gps";
  r.Capabilities.Exit = true;
  r.User = "someone";
  // The required keys are present even when empty, and none of the four private fields set above
  // appear.
  EXPECT_EQ(ToJSON(r), R"({"authKey":"","nodeKey":")" + kZeroKeyText +
                           R"(","hostname":"mac","endpoints":null,"role":"plain",)"
                           R"("advertiseRoutes":null,"tags":null,"sessionToken":""})");

  r.AuthKey = "tskey";
  r.NodeKey = *ParseKey(kKeyText);
  r.PQKEMPublicKey = {1};
  r.PQSigningPublicKey = {2};
  r.MachineIdentity = "mid";
  r.Platform = "macos";
  r.LocationRegion = "DE-BE";
  r.Endpoints = {"192.0.2.1:1"};
  r.DiscoEndpoints = {"192.0.2.1:2"};
  r.AdvertiseRoutes = {"10.1.0.0/16"};
  r.Tags = {"t"};
  r.SessionToken = "tok";
  // A run of 32 0xaa bytes, so the golden text shows the base64 form of a 32-byte proof.
  r.Proof = Bytes(32, 0xaa);
  // A negative proofTime is written as a signed number.
  r.ProofTime = -5;
  r.ProofNonce = "nonce";
  const std::string full = ToJSON(r);
  EXPECT_EQ(full,
            R"({"authKey":"tskey","nodeKey":")" + kKeyText +
                R"(","pqKemPublicKey":"AQ==","pqSigningPublicKey":"Ag==","hostname":"mac",)"
                R"("machineIdentity":"mid","platform":"macos","locationRegion":"DE-BE",)"
                R"("endpoints":["192.0.2.1:1"],"discoEndpoints":["192.0.2.1:2"],)"
                R"("role":"plain","advertiseRoutes":["10.1.0.0/16"],"tags":["t"],)"
                R"("sessionToken":"tok","proof":"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo=",)"
                R"("proofTime":-5,"proofNonce":"nonce"})");

  // Reading never fills the private fields, even when a sender includes them.
  auto back = FromJSON<RegisterRequest>(
      full.substr(0, full.size() - 1) +
      R"(,"bindMachineIdentity":true,"locationSource":"x","capabilities":{"exit":true},"user":"u"})");
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Reading must match r except for the private fields, which stay at their defaults even though
  // the sender included them.
  RegisterRequest want = r;
  want.BindMachineIdentity = false;
  want.LocationSource.clear();
  want.Capabilities = {};
  want.User.clear();
  EXPECT_EQ(*back, want);
}

TEST(Records, PollAndSmallRecordsGoldenText) {
  PollRequest p;
  p.NodeID = "n1";
  p.KnownVersion = 7;
  p.LocationSource = "never";
  // LocationSource is set but absent, and the empty optional fields drop out.
  EXPECT_EQ(ToJSON(p),
            R"({"nodeID":"n1","authKey":"","knownVersion":7,"endpoints":null,"sessionToken":""})");
  p.MachineIdentity = "m";
  p.Platform = "macos";
  p.LocationRegion = "r";
  p.Endpoints = {"e"};
  p.DiscoEndpoints = {"d"};
  p.SelectedExitID = "x1";
  p.ActiveExitID = "x2";
  p.SessionToken = "s";
  EXPECT_EQ(ToJSON(p),
            R"({"nodeID":"n1","authKey":"","machineIdentity":"m","knownVersion":7,)"
            R"("platform":"macos","locationRegion":"r","endpoints":["e"],"discoEndpoints":["d"],)"
            R"("selectedExitID":"x1","activeExitID":"x2","sessionToken":"s"})");

  // No sessionToken in a poll answer reads as the empty token.
  auto resp = FromJSON<PollResponse>(R"({"changed":true,"netmap":{"version":4}})");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_TRUE(resp->Changed);
  EXPECT_EQ(resp->Netmap.Version, 4u);
  EXPECT_EQ(resp->SessionToken, "");
  PollResponse unchanged;
  // A default response still writes the whole empty netmap.
  EXPECT_EQ(ToJSON(unchanged), R"({"changed":false,"netmap":)" + ToJSON(Netmap{}) + "}");

  // In aggregate order these are NodeID "a", PeerID "b", SessionToken "t", an empty
  // MachineIdentity, an empty Ciphertext and Signature {7}. The empty ciphertext is written as
  // null, while the empty identity is left out.
  PQSessionRequest q{"a", "b", "t", "", {}, {7}};
  EXPECT_EQ(
      ToJSON(q),
      R"({"nodeID":"a","peerID":"b","sessionToken":"t","ciphertext":null,"signature":"Bw=="})");
  q.MachineIdentity = "m";
  EXPECT_EQ(ToJSON(q), R"({"nodeID":"a","peerID":"b","sessionToken":"t","machineIdentity":"m",)"
                       R"("ciphertext":null,"signature":"Bw=="})");
  EXPECT_EQ(ToJSON(CoordKeyResponse{}), R"({"publicKey":"","nonce":""})");
  EXPECT_EQ(ToJSON(ErrorResponse{"unauthorized", "bad & worse"}),
            R"({"code":"unauthorized","message":"bad \u0026 worse"})");
  EXPECT_EQ(ToJSON(RegisterResponse{}),
            R"({"nodeID":"","netmap":)" + ToJSON(Netmap{}) + R"(,"sessionToken":""})");

  // The keys arrive in the other order, which shows that reading does not depend on key order.
  auto ck = FromJSON<CoordKeyResponse>(R"({"nonce":"n","publicKey":")" + kKeyText + R"("})");
  ASSERT_TRUE(ck.ok());
  EXPECT_EQ(*ck, (CoordKeyResponse{kKeyText, "n"}));
  // A missing message is accepted and reads as empty.
  auto er = FromJSON<ErrorResponse>(R"({"code":"session_required"})");
  ASSERT_TRUE(er.ok());
  EXPECT_EQ(er->Code, "session_required");
}

struct BadRecord {
  std::string text;
  // The expected message in full; an empty value means only the "json: " prefix is checked.
  std::string want;  // the whole error text
};

// A bad key anywhere fails the whole read. The message gives the full path with array indices, so
// the third peer is peers[2].
TEST(Records, BadKeysFailTheWholeRecordNamingTheField) {
  const std::string good = R"({"key":")" + kKeyText + R"("})";
  const BadRecord cases[] = {
      {R"({"version":1,"peers":[)" + good + "," + good + R"(,{"key":"AAAA"}]})",
       R"(json: field "peers[2].key": parse key: want 32 bytes)"},
      {R"({"peers":[{"key":"!!!!"}]})",
       R"(json: field "peers[0].key": parse key: illegal base64 data at input byte 0)"},
      {R"({"self":{"key":")" + std::string(43, 'A') + R"("}})",
       R"(json: field "self.key": parse key: illegal base64 data at input byte 40)"},
      {R"({"self":{"key":42}})", R"(json: field "self.key": want key string, got number)"},
  };
  for (const auto& c : cases) {
    auto r = FromJSON<Netmap>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The path runs through the enclosing record, so a key inside a nested netmap is reported as
  // netmap.self.key.
  auto reg = FromJSON<RegisterResponse>(R"({"nodeID":"x","netmap":{"self":{"key":"AA=="}}})");
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), R"(json: field "netmap.self.key": parse key: want 32 bytes)");
}

TEST(Records, MalformedNetmapsAreErrors) {
  // Number cases: a string, a negative value, a float form, a value one past the uint64 range and
  // an exponent too large for a double must all be refused.
  const BadRecord cases[] = {
      {R"({"version":"1"})", R"(json: field "version": want number, got string)"},
      {R"({"version":-1})", R"(json: field "version": number -1 out of range for uint64)"},
      {R"({"version":1.0})", R"(json: field "version": number 1 is not a uint64)"},
      {R"({"version":18446744073709551616})",
       R"(json: field "version": number 18446744073709551616 is not a uint64)"},
      {R"({"version":1e400})", ""},
      {R"({"peers":{}})", R"(json: field "peers": want array, got object)"},
      {R"({"self":[]})", R"(json: field "self": want object, got array)"},
      {R"({"self":{"online":"yes"}})", R"(json: field "self.online": want boolean, got string)"},
      {R"({"self":{"capabilities":{"exit":1}}})",
       R"(json: field "self.capabilities.exit": want boolean, got number)"},
      {R"({"self":{"lastSeen":5}})",
       R"(json: field "self.lastSeen": want time string, got number)"},
      {R"({"self":{"lastSeen":"2025-13-01T00:00:00Z"}})", ""},
      {R"({"self":{"meshIPs":[1]}})", R"(json: field "self.meshIPs[0]": want string, got number)"},
      {R"({"pqSessions":[{"ciphertext":"@"}]})", ""},
      {R"({"relays":"a|b"})", R"(json: field "relays": want array, got string)"},
      {R"({"future":)" + std::string(40, '[') + std::string(40, ']') + "}", ""},
      {"[]", "json: want object, got array"},
      {"{\"self\":{\"id\":\"x\"}", ""},
      {"{\"self\" {}}", ""},
  };
  for (const auto& c : cases) {
    auto r = FromJSON<Netmap>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
    }
  }

  // Every proper prefix of a valid map is incomplete, never a partial map.
  const std::string text = ToJSON(FullNetmap());
  for (size_t n = 0; n < text.size(); ++n) {
    ASSERT_FALSE(FromJSON<Netmap>(text.substr(0, n)).ok()) << n;
  }
}

}  // namespace
}  // namespace qv::types
