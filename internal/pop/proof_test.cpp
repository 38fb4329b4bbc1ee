/*
 * Golden-byte tests for the proof-of-possession transcripts and the proof. Context and
 * ChallengeContext must produce exact length-prefixed layouts with sorted lists, and every bound
 * input must change the challenge bytes. Prove must give the same HMAC from either side of an
 * X25519 exchange and must refuse low-order peer keys. F and kNodeKeyField build the expected hex
 * with the same 8-hex-digit length prefix that the transcripts use.
 */
#include "internal/pop/proof.h"

#include <gtest/gtest.h>

#include "internal/types/test_key.h"
#include "platform/base/encoding.h"

namespace qv::pop {
namespace {

using types::testing::KeyFromHex;

// A length-prefixed field of text, in hex.
std::string F(std::string_view text) {
  // Nine bytes hold the eight hex digits of %08zx plus the terminating zero, so F("exit") gives
  // "00000004" followed by the eight hex digits of its four characters.
  char len[9];
  snprintf(len, sizeof len, "%08zx", text.size());
  return std::string(len) + HexEncode(AsBytes(text));
}

const types::Key kNodeKey =
    KeyFromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// kNodeKey written as a field: "00000020" gives its 32-byte length, then come the same 64 hex
// digits.
const std::string kNodeKeyField =
    "00000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Each expected transcript is a field holding the time as 8 big-endian bytes (length 00000008),
// then the node key field, the role field, and one field per route in sorted order.
TEST(Context, GoldenBytesWithSortedRoutes) {
  const struct {
    int64_t time;
    std::string role;
    std::vector<std::string> routes;
    std::string want;
  } cases[] = {
      // Routes sort bytewise: "10.0.0.0/24" before "10.0.0.0/8", "1.2.3.0/24" first.
      {1700000000,
       "exit",
       {"10.0.0.0/8", "10.0.0.0/24", "1.2.3.0/24"},
       "00000008"
       "000000006553f100" +
           kNodeKeyField + F("exit") + F("1.2.3.0/24") + F("10.0.0.0/24") + F("10.0.0.0/8")},
      // No routes: nothing after the role, not even a count. Negative times are two's complement.
      {-1, "plain", {}, "00000008ffffffffffffffff" + kNodeKeyField + F("plain")},
      // An empty role is still a field.
      {0, "", {}, "000000080000000000000000" + kNodeKeyField + "00000000"},
  };
  for (const auto& c : cases) {
    // Context must put the routes in order without touching the caller's vector, and this copy
    // catches any in-place reordering.
    const std::vector<std::string> before = c.routes;
    EXPECT_EQ(HexEncode(Context(c.time, c.role, c.routes, kNodeKey)), c.want) << c.role;
    EXPECT_EQ(c.routes, before);
  }
}

TEST(ChallengeContext, GoldenBytesForNonceEndpointsAndPostQuantumKeys) {
  const std::vector<std::string> routes = {"192.168.1.0/24"};
  // head is the Context layout of the same inputs, and ChallengeContext appends the nonce, the
  // endpoint lists and the post-quantum keys after it.
  const std::string head =
      "00000008000000006553f100" + kNodeKeyField + F("subnet-router") + F("192.168.1.0/24");
  Challenge base;
  base.NodeKey = kNodeKey;
  base.Endpoints = {"[::1]:41641", "10.0.0.2:41641", "1.2.3.4:9"};
  base.DiscoEndpoints = {"10.0.0.2:41642"};
  // Each endpoint list comes out sorted bytewise ('.' before '0' before '[') and is closed by an
  // empty field as its end mark, with normal endpoints first and disco endpoints second.
  const std::string endpoints = F("1.2.3.4:9") + F("10.0.0.2:41641") + F("[::1]:41641") +
                                "00000000" + F("10.0.0.2:41642") + "00000000";

  struct Case {
    std::string name;
    std::string nonce;
    std::vector<Bytes> pq;
    std::string want_tail;
  };
  // Once either post-quantum key is non-empty, both are written in list order (KEM, then signing),
  // and an empty one appears as "00000000". When both are empty, or the list itself is empty,
  // neither is written.
  const Case cases[] = {
      {"both keys",
       "n0nce",
       {Bytes{0xaa, 0xbb, 0xcc}, Bytes{0x01, 0x02}},
       F("n0nce") + endpoints + "00000003aabbcc" + "000000020102"},
      {"kem key only",
       "n0nce",
       {Bytes{0xaa}, Bytes{}},
       F("n0nce") + endpoints + "00000001aa00000000"},
      {"signing key only",
       "n0nce",
       {Bytes{}, Bytes{0x7f}},
       F("n0nce") + endpoints +
           "00000000"
           "000000017f"},
      // Without post-quantum keys the transcript ends after the second end mark.
      {"no keys", "n0nce", {Bytes{}, Bytes{}}, F("n0nce") + endpoints},
      {"no key list", "n0nce", {}, F("n0nce") + endpoints},
      {"empty nonce",
       "",
       {Bytes{0xaa, 0xbb, 0xcc}, Bytes{0x01, 0x02}},
       "00000000" + endpoints + "00000003aabbcc" + "000000020102"},
  };
  for (const Case& c : cases) {
    Challenge ch = base;
    ch.PQKeys = c.pq;
    EXPECT_EQ(HexEncode(ChallengeContext(1700000000, c.nonce, "subnet-router", routes, ch)),
              head + c.want_tail)
        << c.name;
  }

  // Empty endpoint lists still carry their end marks.
  Challenge bare;
  bare.NodeKey = kNodeKey;
  EXPECT_EQ(HexEncode(ChallengeContext(1700000000, "x", "subnet-router", routes, bare)),
            head + F("x") + "00000000" + "00000000");
}

TEST(ChallengeContext, EveryBoundValueChangesTheTranscript) {
  Challenge c;
  c.NodeKey = kNodeKey;
  c.Endpoints = {"1.2.3.4:5"};
  c.DiscoEndpoints = {"1.2.3.4:6"};
  c.PQKeys = {Bytes{1}, Bytes{2}};
  // ref fixes one set of inputs, and each variant below differs from it in exactly one of them, so
  // no input may be left out of the transcript or lose its position.
  const Bytes ref = ChallengeContext(10, "n", "plain", {"10.0.0.0/8"}, c);

  // Moving a value from one list to the other must not give the same bytes.
  Challenge swapped = c;
  std::swap(swapped.Endpoints, swapped.DiscoEndpoints);
  Challenge other_key = c;
  other_key.NodeKey = KeyFromHex(std::string(64, 'f'));
  Challenge other_pq = c;
  // Swapping the two post-quantum keys must also change the bytes, so their order is bound, not
  // only their contents.
  other_pq.PQKeys = {Bytes{2}, Bytes{1}};
  const Bytes variants[] = {
      ChallengeContext(11, "n", "plain", {"10.0.0.0/8"}, c),
      ChallengeContext(10, "m", "plain", {"10.0.0.0/8"}, c),
      ChallengeContext(10, "n", "exit", {"10.0.0.0/8"}, c),
      ChallengeContext(10, "n", "plain", {"10.0.0.0/9"}, c),
      ChallengeContext(10, "n", "plain", {}, c),
      ChallengeContext(10, "n", "plain", {"10.0.0.0/8"}, swapped),
      ChallengeContext(10, "n", "plain", {"10.0.0.0/8"}, other_key),
      ChallengeContext(10, "n", "plain", {"10.0.0.0/8"}, other_pq),
  };
  for (size_t i = 0; i < std::size(variants); ++i) EXPECT_NE(variants[i], ref) << i;
}

TEST(Prove, HmacUnderTheX25519SharedSecret) {
  // RFC 7748 section 6.1: Alice's private key, Bob's public key; shared secret
  // 4a5d9d5b...161742. The expected tag is HMAC-SHA-256 under that secret, computed separately.
  const types::Key alice_priv =
      KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const types::Key bob_pub =
      KeyFromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes transcript =
      Context(1700000000, "exit", {"10.0.0.0/8", "10.0.0.0/24", "1.2.3.0/24"}, kNodeKey);
  // Prove takes the transcript, this side's private key and the peer's public key; on failure the
  // assertion prints the message before the golden tag is compared.
  auto proof = Prove(transcript, alice_priv, bob_pub);
  ASSERT_TRUE(proof.ok()) << proof.error().message();
  EXPECT_EQ(HexEncode(*proof), "eea3589757e6b47e608a0a1f96bff3057507f5dd538a17c0f61aab0663ea8088");

  // The coordinator computes the same proof from its side of the exchange.
  auto alice_pub = alice_priv.Public();
  ASSERT_TRUE(alice_pub.ok());
  const types::Key bob_priv =
      KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Swapping the roles gives the same X25519 secret, so node and coordinator must arrive at
  // byte-identical tags.
  auto mirrored = Prove(transcript, bob_priv, *alice_pub);
  ASSERT_TRUE(mirrored.ok());
  EXPECT_EQ(*mirrored, *proof);
}

TEST(Prove, LowOrderCoordinatorKeyIsRefused) {
  const types::Key priv =
      KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // The zero point and the point of order 8 both give an all-zero secret.
  for (std::string_view hex :
       {std::string_view("0000000000000000000000000000000000000000000000000000000000000000"),
        std::string_view("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
    // The refusal must come from Prove itself, with "low-order" in its message, instead of Prove
    // returning a tag.
    auto proof = Prove(AsBytes("t"), priv, KeyFromHex(hex));
    ASSERT_FALSE(proof.ok()) << hex;
    EXPECT_NE(proof.error().message().find("low-order"), std::string::npos)
        << proof.error().message();
  }
}

}  // namespace
}  // namespace qv::pop
