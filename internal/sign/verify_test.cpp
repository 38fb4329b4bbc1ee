/*
 * Tests the four authority-signature checks against records signed by a test authority. The
 * `Signed` fixture signs one sample record in `SetUp`, and `Check` runs all four checks on any
 * record with that record's own signatures, so each test edits a copy and compares the result to
 * an expected `Outcome`. Table-driven cases cover: every signed field, unsigned fields, signatures
 * of the wrong length or kind, wrong keys, context separation and zero bytes inside texts. A
 * second group covers `SignNode` with only one kind of key, and parsing of the two authority key
 * kinds from base64.
 */
#include "internal/sign/verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/sign/canonical.h"
#include "internal/sign/contexts.h"
#include "internal/sign/keys.h"
#include "internal/sign/signer.h"
#include "internal/sign/test_node.h"
#include "platform/base/encoding.h"
#include "platform/base/time_text.h"

namespace qv::sign {
namespace {

using testing::Authority;
using testing::KeyOf;
using testing::SampleNode;
using testing::Seq;

// Which of the four checks pass for a record.
struct Outcome {
  // Same order as `Check`: `Verify`, `VerifyRoutes`, `VerifyPQ`, `VerifyRoutesPQ`. Defaulted `==`
  // lets whole outcomes be compared with `EXPECT_EQ`.
  bool sig, route_sig, pq_sig, pq_route_sig;
  bool operator==(const Outcome&) const = default;
};

// Printer that gtest uses to show both outcomes when an `EXPECT_EQ` on `Outcome` fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{sig " << o.sig << ", routeSig " << o.route_sig << ", pqSig " << o.pq_sig
            << ", pqRouteSig " << o.pq_route_sig << "}";
}

class Signed : public ::testing::Test {
 protected:
  // Every test starts from a record carrying all four fresh signatures. The `ASSERT_TRUE` ends the
  // test at once if signing fails, so no case runs against unsigned data.
  void SetUp() override {
    node_ = SampleNode();
    ASSERT_TRUE(SignNode(auth_.ed_seed, auth_.pq.sk.view(), node_).ok());
  }

  // Each check reads its signature from `n` itself, so a case that edits a copy carries the
  // original signatures along with the edited fields.
  Outcome Check(const types::Node& n) const {
    return {Verify(auth_.ed_pub, n.Sig, n), VerifyRoutes(auth_.ed_pub, n.RouteSig, n),
            VerifyPQ(auth_.pq.pk, n.PQSig, n), VerifyRoutesPQ(auth_.pq.pk, n.PQRouteSig, n)};
  }

  // One authority shared by all checks. `ed_pub` and `pq.pk` verify; `ed_seed` and `pq.sk` sign.
  const Authority auth_;
  types::Node node_;
};

constexpr Outcome kAll{true, true, true, true};
constexpr Outcome kNone{false, false, false, false};
// Allowed prefixes enter only the route forms, so changing them breaks both route checks and
// leaves both node checks passing.
constexpr Outcome kRoutesBroken{true, false, true, false};
// The post-quantum keys are appended only in `pqCanonical`, so changing them breaks both ML-DSA
// checks while both Ed25519 checks still pass.
constexpr Outcome kPQBroken{true, true, false, false};

TEST_F(Signed, FreshSignaturesPassAndHaveTheirLengths) {
  EXPECT_EQ(Check(node_), kAll);
  EXPECT_EQ(node_.Sig.size(), 64u);
  EXPECT_EQ(node_.RouteSig.size(), 64u);
  EXPECT_EQ(node_.PQSig.size(), 3309u);
  EXPECT_EQ(node_.PQRouteSig.size(), 3309u);
}

TEST_F(Signed, EachSignedFieldIsCoveredAndNoOther) {
  // Each case edits one thing and names which checks must still pass. `kNone` cases touch fields
  // in both forms. The unparseable mesh address also gives `kNone`, because a form that cannot be
  // built makes every check false.
  const struct {
    const char* name;
    std::function<void(types::Node&)> change;
    Outcome want;
  } cases[] = {
      {"id", [](types::Node& n) { n.ID = "n124"; }, kNone},
      {"user", [](types::Node& n) { n.User = "mallory@example.com"; }, kNone},
      {"name", [](types::Node& n) { n.Name = "laptop2"; }, kNone},
      {"user and name boundary",
       [](types::Node& n) {
         // Moves letters across the user/name boundary. `kNone` shows the form keeps the two
         // fields apart rather than just joining their text.
         n.User = "alice@example.comlap";
         n.Name = "top";
       },
       kNone},
      {"key", [](types::Node& n) { n.Key = KeyOf(0xa1); }, kNone},
      {"role", [](types::Node& n) { n.Role = "plain"; }, kNone},
      {"tag added", [](types::Node& n) { n.Tags.push_back("admin"); }, kNone},
      {"tag removed", [](types::Node& n) { n.Tags.pop_back(); }, kNone},
      {"tag changed", [](types::Node& n) { n.Tags[0] = "zetb"; }, kNone},
      {"tag moved into the role",
       [](types::Node& n) {
         // Moves tag text into the role. The failure shows role and tags are separated in the
         // form.
         n.Role = "exitBeta";
         n.Tags = {"alpha", "zeta"};
       },
       kNone},
      {"mesh address added", [](types::Node& n) { n.MeshIPs.push_back("100.64.0.11"); }, kNone},
      {"mesh address changed", [](types::Node& n) { n.MeshIPs[0] = "100.64.0.8"; }, kNone},
      {"mesh address removed", [](types::Node& n) { n.MeshIPs.pop_back(); }, kNone},
      {"mesh address unparseable", [](types::Node& n) { n.MeshIPs[0] = "100.64.0.9x"; }, kNone},
      {"allowed prefix added", [](types::Node& n) { n.AllowedIPs.push_back("::/0"); },
       kRoutesBroken},
      {"allowed prefix changed", [](types::Node& n) { n.AllowedIPs[1] = "10.0.0.0/9"; },
       kRoutesBroken},
      {"allowed prefixes emptied", [](types::Node& n) { n.AllowedIPs.clear(); }, kRoutesBroken},
      {"allowed prefix text respelled", [](types::Node& n) { n.AllowedIPs[1] = "10.0.0.0/08"; },
       kRoutesBroken},
      {"ML-KEM key", [](types::Node& n) { n.PQKEMPublicKey[0] ^= 1; }, kPQBroken},
      {"ML-KEM key removed", [](types::Node& n) { n.PQKEMPublicKey.clear(); }, kPQBroken},
      {"ML-DSA key", [](types::Node& n) { n.PQSigningPublicKey.push_back(0); }, kPQBroken},
      {"keys swapped", [](types::Node& n) { std::swap(n.PQKEMPublicKey, n.PQSigningPublicKey); },
       kPQBroken},
      // Not signed: the server may change these without new signatures.
      {"list order",
       [](types::Node& n) {
         // Reversing all three lists still passes all checks, so none of the forms depends on list
         // order. A respelled mesh address also passes, yet a respelled prefix breaks the route
         // checks.
         std::reverse(n.Tags.begin(), n.Tags.end());
         std::reverse(n.MeshIPs.begin(), n.MeshIPs.end());
         std::reverse(n.AllowedIPs.begin(), n.AllowedIPs.end());
       },
       kAll},
      {"mesh address respelled", [](types::Node& n) { n.MeshIPs[1] = "fd00:abcd::0:9"; }, kAll},
      {"unsigned fields",
       [](types::Node& n) {
         // None of these fields is in any form. Changing every one at once still leaves `kAll`.
         n.Platform = "linux";
         n.LocationRegion = "ap-south";
         n.LocationSource = "gps";
         n.RemoteAccessAllowed = true;
         n.Endpoints = {"198.51.100.7:1"};
         n.DiscoEndpoints = {"198.51.100.7:2"};
         n.Capabilities = {false, true};
         n.Online = false;
         n.LastSeen = *ParseRFC3339("2026-01-02T03:04:05Z");
         n.SelectedExitID = "n9";
         n.ActiveExitID = "n9";
       },
       kAll},
  };
  // Each case starts from a fresh copy of the signed record, so edits never add up across cases.
  for (const auto& c : cases) {
    types::Node n = node_;
    c.change(n);
    EXPECT_EQ(Check(n), c.want) << c.name;
  }
}

// Each case spoils one or two signatures. Because the record's fields are untouched, the only
// checks that may fail are those whose signature bytes changed.
TEST_F(Signed, SignaturesOfTheWrongLengthOrKindFail) {
  const struct {
    const char* name;
    std::function<void(types::Node&)> change;
  } cases[] = {
      {"sig empty", [](types::Node& n) { n.Sig.clear(); }},
      {"sig of 63 bytes", [](types::Node& n) { n.Sig.pop_back(); }},
      {"sig of 65 bytes", [](types::Node& n) { n.Sig.push_back(0); }},
      {"sig bit flipped", [](types::Node& n) { n.Sig[5] ^= 0x10; }},
      {"routeSig empty", [](types::Node& n) { n.RouteSig.clear(); }},
      {"routeSig bit flipped", [](types::Node& n) { n.RouteSig[63] ^= 0x01; }},
      {"pqSig empty", [](types::Node& n) { n.PQSig.clear(); }},
      {"pqSig of 3308 bytes", [](types::Node& n) { n.PQSig.pop_back(); }},
      {"pqSig of 3310 bytes", [](types::Node& n) { n.PQSig.push_back(0); }},
      {"pqSig bit flipped", [](types::Node& n) { n.PQSig[100] ^= 0x02; }},
      {"pqRouteSig of 3308 bytes", [](types::Node& n) { n.PQRouteSig.pop_back(); }},
      {"pqRouteSig bit flipped", [](types::Node& n) { n.PQRouteSig[3000] ^= 0x80; }},
      {"sig and routeSig swapped", [](types::Node& n) { std::swap(n.Sig, n.RouteSig); }},
      {"pqSig and pqRouteSig swapped", [](types::Node& n) { std::swap(n.PQSig, n.PQRouteSig); }},
  };
  for (const auto& c : cases) {
    types::Node n = node_;
    c.change(n);
    const Outcome got = Check(n);
    // The untouched record is checked again in each case, so the expectations are stated relative
    // to it rather than assumed to be `kAll`.
    const Outcome orig = Check(node_);
    // Exactly the signatures that were touched fail.
    EXPECT_EQ(got.sig, orig.sig && n.Sig == node_.Sig) << c.name;
    EXPECT_EQ(got.route_sig, orig.route_sig && n.RouteSig == node_.RouteSig) << c.name;
    EXPECT_EQ(got.pq_sig, orig.pq_sig && n.PQSig == node_.PQSig) << c.name;
    EXPECT_EQ(got.pq_route_sig, orig.pq_route_sig && n.PQRouteSig == node_.PQRouteSig) << c.name;
  }
}

TEST_F(Signed, MissingWrongOrMalformedAuthorityKeysFail) {
  // A second authority from fixed seeds. The `{}` member is left empty, so its Ed25519 public key
  // is derived from the seed on the next line.
  const Authority other{testing::Seq(32, 0x55), {}, *pq::MlDsa65KeyPairFromSeed(Seq(32, 0x66))};
  const crypto::Ed25519PublicKey other_ed =
      crypto::Ed25519PublicFromSeed(ByteView(other.ed_seed).first<32>());
  // Plain copies of the right keys, so cases can cut, extend or swap them.
  const Bytes ed(auth_.ed_pub.begin(), auth_.ed_pub.end());
  const Bytes pq(auth_.pq.pk.begin(), auth_.pq.pk.end());
  const struct {
    const char* name;
    Bytes ed, pq;
  } cases[] = {
      {"no keys", Bytes(), Bytes()},
      {"other authority", Bytes(other_ed.begin(), other_ed.end()),
       Bytes(other.pq.pk.begin(), other.pq.pk.end())},
      {"keys one byte short", Bytes(ed.begin(), ed.end() - 1), Bytes(pq.begin(), pq.end() - 1)},
      {"keys one byte long",
       [&] {
         Bytes b = ed;
         b.push_back(0);
         return b;
       }(),
       [&] {
         Bytes b = pq;
         b.push_back(0);
         return b;
       }()},
      {"keys swapped in kind", pq, ed},
  };
  // Every key set goes through all four checks. With "keys swapped in kind", the long PQ key fails
  // `Verify`'s 32-byte test. The 32-byte Ed25519 key is not empty, so it passes `VerifyPQ`'s first
  // test, then fails `VerifyMlDsa`'s size test.
  for (const auto& c : cases) {
    EXPECT_FALSE(Verify(c.ed, node_.Sig, node_)) << c.name;
    EXPECT_FALSE(VerifyRoutes(c.ed, node_.RouteSig, node_)) << c.name;
    EXPECT_FALSE(VerifyPQ(c.pq, node_.PQSig, node_)) << c.name;
    EXPECT_FALSE(VerifyRoutesPQ(c.pq, node_.PQRouteSig, node_)) << c.name;
  }
}

TEST_F(Signed, ContextsSeparateNodeAndRouteSignatures) {
  // Builds the node and route forms and their post-quantum extensions, so signatures can be made
  // over them directly, outside the signer.
  auto node_form = canonical(node_);
  auto route_form = routeCanonical(node_);
  ASSERT_TRUE(node_form.ok() && route_form.ok());
  const Bytes pq_node = pqCanonical(*node_form, node_);
  const Bytes pq_route = pqCanonical(*route_form, node_);
  // The right bytes under the wrong context, or under none, do not pass.
  for (std::string_view ctx : {std::string_view(), kRouteSignatureContext}) {
    auto s = pq::MlDsa65Sign(auth_.pq.sk.view(), pq_node, AsBytes(ctx));
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(VerifyPQ(auth_.pq.pk, *s, node_)) << "context '" << ctx << "'";
  }
  // The same for the route bytes. `VerifyRoutesPQ` accepts only `kRouteSignatureContext`.
  for (std::string_view ctx : {std::string_view(), kNodeSignatureContext}) {
    auto s = pq::MlDsa65Sign(auth_.pq.sk.view(), pq_route, AsBytes(ctx));
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(VerifyRoutesPQ(auth_.pq.pk, *s, node_)) << "context '" << ctx << "'";
  }
  // And the forms themselves are what is signed: Ed25519 over the plain forms passes.
  const auto seed = ByteView(auth_.ed_seed).first<32>();
  // An Ed25519 signature made straight over `canonical(node_)` passes `Verify`, so that check adds
  // no prefix or context to the form.
  const auto direct = crypto::Ed25519Sign(seed, *node_form);
  EXPECT_TRUE(Verify(auth_.ed_pub, direct, node_));
  // ML-DSA over `pqCanonical` of the route form, under the route context, is exactly what
  // `VerifyRoutesPQ` accepts.
  auto s = pq::MlDsa65Sign(auth_.pq.sk.view(), pq_route, AsBytes(kRouteSignatureContext));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(VerifyRoutesPQ(auth_.pq.pk, *s, node_));
}

// A zero byte inside a zero-terminated field would let the server move text across field
// boundaries: role "exit" with tag "x" has the same node form as role "exit\0x" without tags.
TEST_F(Signed, ZeroByteInsideASignedTextFieldFailsVerification) {
  // Re-signs only the node signatures, because only `Verify` and `VerifyPQ` are checked in this
  // test.
  auto sign_both = [&](types::Node& n) {
    auto s = Sign(ByteView(auth_.ed_seed).first<32>(), n);
    auto p = SignPQ(auth_.pq.sk.view(), n);
    ASSERT_TRUE(s.ok() && p.ok());
    n.Sig.assign(s->begin(), s->end());
    n.PQSig.assign(p->begin(), p->end());
  };
  const struct {
    const char* name;
    // `signed_as` shapes the record that gets signed. `served_as` turns it into a record that
    // holds the same text with a zero byte inside a field, while keeping the old signatures.
    std::function<void(types::Node&)> signed_as, served_as;
  } cases[] = {
      {"tag moved into the role",
       [](types::Node& n) {
         n.Role = "exit";
         n.Tags = {"x"};
       },
       [](types::Node& n) {
         // The explicit length keeps the zero byte: building from the literal alone would stop at
         // it and give "exit".
         n.Role = std::string("exit\0x", 6);
         n.Tags.clear();
       }},
      {"two tags joined",
       [](types::Node& n) {
         n.Tags = {"a", "b"};
       },
       [](types::Node& n) { n.Tags = {std::string("a\0b", 3)}; }},
      {"name moved into the user",
       [](types::Node& n) {
         n.User = "alice";
         n.Name = "";
       },
       [](types::Node& n) {
         // A trailing zero byte in the user with an empty name. This mirrors the first case,
         // shifted across the user/name boundary.
         n.User = std::string("alice\0", 6);
         n.Name.clear();
       }},
      {"zero byte in id", [](types::Node&) {}, [](types::Node& n) { n.ID.push_back('\0'); }},
      {"zero byte in name", [](types::Node&) {}, [](types::Node& n) { n.Name.insert(0, 1, '\0'); }},
  };
  // Each case must verify as signed, and then fail on both checks once served with the zero byte.
  for (const auto& c : cases) {
    types::Node n = node_;
    c.signed_as(n);
    sign_both(n);
    ASSERT_TRUE(Verify(auth_.ed_pub, n.Sig, n)) << c.name;
    c.served_as(n);
    EXPECT_FALSE(Verify(auth_.ed_pub, n.Sig, n)) << c.name;
    EXPECT_FALSE(VerifyPQ(auth_.pq.pk, n.PQSig, n)) << c.name;
  }
  // The signer refuses such a record outright.
  types::Node bad = node_;
  // A tag made of one zero byte. All three signing entry points must refuse it.
  bad.Tags.push_back(std::string("\0", 1));
  EXPECT_FALSE(Sign(ByteView(auth_.ed_seed).first<32>(), bad).ok());
  EXPECT_FALSE(SignPQ(auth_.pq.sk.view(), bad).ok());
  EXPECT_FALSE(SignNode(auth_.ed_seed, auth_.pq.sk.view(), bad).ok());
}

// `SignNode` with an empty Ed25519 seed makes only ML-DSA signatures, and with an empty ML-DSA key
// only Ed25519 ones. With both empty key arguments, a 31-byte seed is refused.
TEST(SignNode, FillsOnlyTheKindsGiven) {
  const Authority auth;
  types::Node n = SampleNode();
  ASSERT_TRUE(SignNode(auth.ed_seed, {}, n).ok());
  EXPECT_EQ(n.Sig.size(), 64u);
  EXPECT_TRUE(n.PQSig.empty() && n.PQRouteSig.empty());
  types::Node m = SampleNode();
  ASSERT_TRUE(SignNode({}, auth.pq.sk.view(), m).ok());
  EXPECT_TRUE(m.Sig.empty() && m.RouteSig.empty());
  EXPECT_TRUE(VerifyRoutesPQ(auth.pq.pk, m.PQRouteSig, m));
  EXPECT_FALSE(SignNode(Seq(31, 0), {}, m).ok());
}

// `ParsePublicKey` accepts base64 of exactly 32 bytes. Lengths 0, 31, 33 and 64 all give
// `errBadKey` with one fixed message.
TEST(ParseKeys, Ed25519AuthorityKey) {
  const Bytes key = Seq(32, 9);
  auto ok = ParsePublicKey(Base64Encode(key));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), ok->begin()));

  for (size_t n : {size_t{0}, size_t{31}, size_t{33}, size_t{64}}) {
    auto bad = ParsePublicKey(Base64Encode(Seq(n, 1)));
    ASSERT_FALSE(bad.ok()) << n;
    EXPECT_EQ(bad.error().message(), "sign: bad authority public key length");
    EXPECT_TRUE(bad.error().Is(errBadKey()));
  }
  // Not base64: the decoder's own error.
  for (const char* text : {"not base64!", "CQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJyg"}) {
    auto bad = ParsePublicKey(text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_FALSE(bad.error().Is(errBadKey())) << text;
    EXPECT_EQ(bad.error().message().rfind("illegal base64 data at input byte ", 0), 0u)
        << bad.error().message();
  }
}

// 1951 and 1953 lie one byte on either side of the ML-DSA-65 public key size of 1952. Unlike
// `ParsePublicKey`, every failure here, including empty or non-base64 text, reports the length
// error under `errBadKey`.
TEST(ParseKeys, MLDSAAuthorityKey) {
  const Authority auth;
  auto ok = ParsePQPublicKey(Base64Encode(auth.pq.pk));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, auth.pq.pk);
  const std::string good = Base64Encode(auth.pq.pk);
  for (const std::string& text :
       {Base64Encode(Seq(1951, 0)), Base64Encode(Seq(1953, 0)), std::string(),
        std::string("not base64!"), good.substr(0, good.size() - 1), Base64Encode(Seq(32, 0))}) {
    auto bad = ParsePQPublicKey(text);
    ASSERT_FALSE(bad.ok()) << text.size();
    EXPECT_EQ(bad.error().message(), "sign: bad authority public key length");
    EXPECT_TRUE(bad.error().Is(errBadKey()));
  }
  // A parsed key checks the signatures made with its private half.
  types::Node n = SampleNode();
  ASSERT_TRUE(SignNode({}, auth.pq.sk.view(), n).ok());
  // The parsed key, not the original, verifies a fresh signature, so parsing round-trips to a
  // usable key.
  EXPECT_TRUE(VerifyPQ(*ok, n.PQSig, n));
}

}  // namespace
}  // namespace qv::sign
