/*
 * Checks the node, route and post-quantum byte forms against layouts written out by hand from
 * SampleNode, then probes sorting, address canonicalisation, zero-byte refusal and fixed
 * signatures. Cat joins byte pieces, T views text as bytes and kZero is the one-byte terminator,
 * so the expected forms read field by field in protocol order. The golden test signs SampleNode
 * with the fixed Authority keys through the signer functions, tying the layouts to concrete
 * signatures.
 */
#include "internal/sign/canonical.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/sign/contexts.h"
#include "internal/sign/signer.h"
#include "internal/sign/test_node.h"
#include "platform/crypto/hex_for_test.h"
#include "platform/crypto/sha256.h"

namespace qv::sign {
namespace {

using crypto::testing::Hex;
using crypto::testing::ToHex;
using testing::Authority;
using testing::KeyOf;
using testing::SampleNode;
using testing::Seq;

Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
ByteView T(std::string_view s) { return AsBytes(s); }
const Bytes kZero = {0};

// The node form of SampleNode(), written out field by field.
Bytes WantNodeForm() {
  const types::Key key = KeyOf(0xa0);
  return Cat({T("n123"),
              kZero,
              T("alice@example.com"),
              kZero,
              T("laptop"),
              kZero,
              key.bytes(),
              kZero,
              T("exit"),
              kZero,
              T("Beta"),
              kZero,
              T("alpha"),
              kZero,
              T("zeta"),
              kZero,
              kZero,
              T("100.64.0.10"),
              kZero,
              T("100.64.0.9"),
              kZero,
              T("fd00:abcd::9"),
              kZero});
}

Bytes WantRouteForm() {
  const types::Key key = KeyOf(0xa0);
  return Cat({Hex("00000004"), T("n123"), Hex("00000011"), T("alice@example.com"), Hex("00000006"),
              T("laptop"), Hex("00000020"), key.bytes(), Hex("00000004"), T("exit"),
              // tags
              Hex("00000003"), Hex("00000004"), T("Beta"), Hex("00000005"), T("alpha"),
              Hex("00000004"), T("zeta"),
              // mesh addresses
              Hex("00000003"), Hex("0000000b"), T("100.64.0.10"), Hex("0000000a"), T("100.64.0.9"),
              Hex("0000000c"), T("fd00:abcd::9"),
              // allowed prefixes
              Hex("00000003"), Hex("00000009"), T("0.0.0.0/0"), Hex("0000000a"), T("10.0.0.0/8"),
              Hex("0000000d"), T("100.64.0.9/32")});
}

TEST(Canonical, NodeFormLayout) {
  auto form = canonical(SampleNode());
  ASSERT_TRUE(form.ok()) << form.error().message();
  // Comparing hex texts makes a mismatch print as readable digits.
  EXPECT_EQ(ToHex(*form), ToHex(WantNodeForm()));
}

TEST(Canonical, RouteFormLayout) {
  auto form = routeCanonical(SampleNode());
  ASSERT_TRUE(form.ok()) << form.error().message();
  EXPECT_EQ(ToHex(*form), ToHex(WantRouteForm()));
}

TEST(Canonical, PostQuantumExtensionAppendsBothKeys) {
  const types::Node n = SampleNode();
  const Bytes form = {0xaa, 0xbb};
  // The sample's post-quantum keys are three and two bytes long, hence the lengths 3 and 2 after
  // the form bytes. Cleared keys leave two four-byte zero lengths.
  EXPECT_EQ(ToHex(pqCanonical(form, n)),
            "aabb"
            "00000003010203"
            "00000002f0f1");
  types::Node absent = n;
  absent.PQKEMPublicKey.clear();
  absent.PQSigningPublicKey.clear();
  EXPECT_EQ(ToHex(pqCanonical(form, absent)),
            "aabb"
            "00000000"
            "00000000");
}

TEST(Canonical, NodeWithoutTagsOrLists) {
  types::Node n = SampleNode();
  n.Tags.clear();
  n.MeshIPs.clear();
  n.AllowedIPs.clear();
  auto node_form = canonical(n);
  ASSERT_TRUE(node_form.ok());
  // The role's zero byte is directly followed by the one that ends the (empty) tag list.
  const Bytes node_tail = Cat({T("exit"), kZero, kZero});
  ASSERT_GE(node_form->size(), node_tail.size());
  EXPECT_TRUE(std::equal(node_tail.begin(), node_tail.end(),
                         node_form->end() - static_cast<ptrdiff_t>(node_tail.size())));
  auto route_form = routeCanonical(n);
  ASSERT_TRUE(route_form.ok());
  // Route tail: lp(role), then the three empty counted lists, each a four-byte zero count.
  const Bytes route_tail = Cat({Hex("00000004"), T("exit"), Hex("000000000000000000000000")});
  EXPECT_TRUE(std::equal(route_tail.begin(), route_tail.end(),
                         route_form->end() - static_cast<ptrdiff_t>(route_tail.size())));

  // Entirely empty record: five empty fields around a zero key.
  types::Node empty;
  auto e = canonical(empty);
  ASSERT_TRUE(e.ok());
  // The three terminators of id, user and name, the 32 key bytes with their terminator, the role's
  // terminator and the tag list's end byte; no address bytes follow.
  EXPECT_EQ(*e, Cat({kZero, kZero, kZero, Bytes(32, 0), kZero, kZero, kZero}));
}

// Forms built from reordered lists must be equal. Record a still starting with its original
// entries shows that sorting works on copies.
TEST(Canonical, OrderOfListsInTheRecordDoesNotMatter) {
  types::Node a = SampleNode();
  types::Node b = SampleNode();
  b.MeshIPs = {"100.64.0.10", "fd00:abcd::9", "100.64.0.9"};
  b.Tags = {"Beta", "zeta", "alpha"};
  b.AllowedIPs = {"0.0.0.0/0", "100.64.0.9/32", "10.0.0.0/8"};
  EXPECT_EQ(*canonical(a), *canonical(b));
  EXPECT_EQ(*routeCanonical(a), *routeCanonical(b));
  // The record itself keeps its order.
  EXPECT_EQ(a.MeshIPs.front(), "100.64.0.9");
  EXPECT_EQ(a.Tags.front(), "zeta");
}

TEST(Canonical, SortingIsByUnsignedBytes) {
  // 'B' (0x42) < 'a' (0x61) < 'z' (0x7a) < 0xc3 (first byte of "é"); "" sorts first.
  const std::vector<std::string> in = {"\xc3\xa9t\xc3\xa9", "z", "a", "", "B", "ab"};
  const std::vector<std::string> want = {"", "B", "a", "ab", "z", "\xc3\xa9t\xc3\xa9"};
  EXPECT_EQ(sortedStrings(in), want);
}

TEST(Canonical, MeshAddressesAreCanonicalTextSortedAsText) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"100.64.0.9", "100.64.0.10"}, {"100.64.0.10", "100.64.0.9"}},
      {{"100.64.0.10", "100.64.0.9"}, {"100.64.0.10", "100.64.0.9"}},
      {{"2001:DB8:0:0:0:0:0:1", "::ffff:100.64.0.1", "100.64.0.1"},
       {"100.64.0.1", "2001:db8::1", "::ffff:100.64.0.1"}},
      {{"fd00:0:0:1:0:0:0:0"}, {"fd00:0:0:1::"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = sortedAddrs(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Each bad text follows a valid address. Out-of-range octets, leading zeros, host names,
  // prefixes and the empty text all fail, with the error wrapped under "sign: mesh address: ".
  for (const char* bad : {"100.64.0.256", "100.64.0.09", "host.example", "10.0.0.0/8", ""}) {
    auto got = sortedAddrs({"100.64.0.1", bad});
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message().rfind("sign: mesh address: ", 0), 0u) << got.error().message();
  }
}

// Each case puts a zero byte into one text field. canonical must then fail and name that field,
// and a tag is reported under "tags".
TEST(Canonical, ZeroByteInATextFieldHasNoNodeForm) {
  const struct {
    const char* field;
    void (*set)(types::Node&);
  } cases[] = {
      {"id", [](types::Node& n) { n.ID = std::string("n1\0x", 4); }},
      {"user", [](types::Node& n) { n.User = std::string("\0", 1); }},
      {"name", [](types::Node& n) { n.Name.push_back('\0'); }},
      {"role", [](types::Node& n) { n.Role = std::string("exit\0zeta", 9); }},
      {"tags", [](types::Node& n) { n.Tags.push_back(std::string("a\0b", 3)); }},
  };
  for (const auto& c : cases) {
    types::Node n = SampleNode();
    c.set(n);
    auto form = canonical(n);
    ASSERT_FALSE(form.ok()) << c.field;
    EXPECT_EQ(form.error().message(), std::string("sign: zero byte in signed field ") + c.field);
    // The length-prefixed route form is unambiguous and still exists.
    EXPECT_TRUE(routeCanonical(n).ok()) << c.field;
  }
  // Zero bytes inside the raw key are data, not separators.
  types::Node n = SampleNode();
  n.Key = types::Key();
  EXPECT_TRUE(canonical(n).ok());
}

// Fixed authority keys and a fixed record give fixed signatures. These values were computed once;
// a change means the signed layout changed and signatures from the authority would stop passing.
TEST(Golden, SignaturesOverTheSampleNode) {
  const Authority auth;
  const types::Node n = SampleNode();
  // Both Ed25519 signatures use the first 32 bytes of the fixed seed; the post-quantum pair uses
  // the key pair derived from its own fixed seed.
  auto sig = Sign(ByteView(auth.ed_seed).first<32>(), n);
  auto route_sig = SignRoutes(ByteView(auth.ed_seed).first<32>(), n);
  auto pq_sig = SignPQ(auth.pq.sk.view(), n);
  auto pq_route_sig = SignRoutesPQ(auth.pq.sk.view(), n);
  ASSERT_TRUE(sig.ok() && route_sig.ok() && pq_sig.ok() && pq_route_sig.ok());
  EXPECT_EQ(ToHex(*sig),
            "afd0fd668091c788b060f7cdc6b328f620f33d38b2b89376931b5c5eef5ebc0ce79fd733e5907228df18a1"
            "d1ed0988904e09b850519fc1a43055439e294a3409");
  EXPECT_EQ(ToHex(*route_sig),
            "06ca9ca55162fa292b09c45a398fe5bf0575d3d1f6e466d3a01bc4ab06316e0be7e59b9b8afedc84d6a29f"
            "4897d588e1dd34cff5716674501cdbe05e25332d00");
  // The post-quantum signatures are compared by their SHA-256 digests. These stay fixed because
  // the signing is deterministic.
  EXPECT_EQ(ToHex(crypto::Sha256(*pq_sig)),
            "f71c501d4bd26d0d2d9073528fa9df58c07dde24a01917c609033c3be1663174");
  EXPECT_EQ(ToHex(crypto::Sha256(*pq_route_sig)),
            "6c2da4524288efa86fccb190aee6893709f8149400351d0f25b820714046af28");
}

}  // namespace
}  // namespace qv::sign
