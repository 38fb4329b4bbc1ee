/*
 * Checks Zone against its documented rules: name normalisation and zone membership, the last-wins
 * and checked-node rules of Rebuild on small hand-made cases, whole replacement on a second
 * Rebuild, and a 3,000-node zone compared against a std::map filled by the same rules. Each test
 * builds its own zone through NewZone, and addresses are compared as strings.
 */
#include "internal/dns/zone.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dns/test_nodes.h"
#include "platform/base/bytes.h"

namespace qv::dns {
namespace {

using testing::MakeNode;

// Turning a missing address into "-" lets each case state absence as a plain string beside the
// addresses it expects.
std::string A(const Zone& z, std::string_view name) {
  auto ip = z.LookupA(name);
  return ip ? ip->String() : "-";
}
std::string AAAA(const Zone& z, std::string_view name) {
  auto ip = z.LookupAAAA(name);
  return ip ? ip->String() : "-";
}

TEST(Zone, NamesAndNormalisation) {
  auto z = NewZone("Mesh.Test");
  // NewZone lower-cases the suffix it is given.
  EXPECT_EQ(z->Suffix(), "mesh.test");
  // Per this expectation, labels are lower-cased, a space becomes a hyphen, and characters such as
  // the apostrophe and '@' are dropped.
  EXPECT_EQ(z->FQDN("Dev's MacBook", "Alice@Example"), "devs-macbook.aliceexample.mesh.test.");
  types::Node self = MakeNode("Laptop", "alice", {"100.64.0.1", "fd7a::1"});
  // An empty peer span leaves self as the only name in the zone.
  z->Rebuild(self, std::span<const types::Node>{});

  struct Case {
    std::string name;
    std::string a, aaaa;
    bool has, in_zone;
  };
  // "mesh.test." and "mesh.test" are in the zone yet have no address; "xmesh.test." fails the
  // label boundary; a name with a label after the suffix is outside; "" normalises to "." and is
  // outside too.
  for (const Case& c : std::vector<Case>{
           {"laptop.alice.mesh.test.", "100.64.0.1", "fd7a::1", true, true},
           {"LapTop.ALICE.mesh.TEST.", "100.64.0.1", "fd7a::1", true, true},
           {"  laptop.alice.mesh.test \n", "100.64.0.1", "fd7a::1", true, true},  // user text
           {"other.alice.mesh.test.", "-", "-", false, true},
           {"mesh.test.", "-", "-", false, true},
           {"mesh.test", "-", "-", false, true},
           {"xmesh.test.", "-", "-", false, false},
           {"laptop.alice.mesh.test.evil.", "-", "-", false, false},
           {"test.", "-", "-", false, false},
           {"", "-", "-", false, false},
           {".", "-", "-", false, false},
       }) {
    EXPECT_EQ(A(*z, c.name), c.a) << c.name;
    EXPECT_EQ(AAAA(*z, c.name), c.aaaa) << c.name;
    EXPECT_EQ(z->Has(c.name), c.has) << c.name;
    EXPECT_EQ(z->InZone(c.name), c.in_zone) << c.name;
  }
  // The empty name becomes ".", not "".
  EXPECT_EQ(normalizeName(""), ".");
  EXPECT_EQ(normalizeName(" A.B "), "a.b.");
  EXPECT_EQ(normalizeName("a.b."), "a.b.");
}

TEST(Zone, RebuildLastWinsAndCheckedNamesStayWithCheckedNodes) {
  struct Case {
    std::string what;
    types::Node self;
    std::vector<std::pair<types::Node, bool>> peers;  // node, checked
    std::string name;
    std::string a, aaaa;
  };
  const std::string kSelf = "self.u.mesh.test.";
  const std::string kBox = "box.u.mesh.test.";
  // Self with one IPv4 address and no IPv6; most cases reuse it so its name stays apart from the
  // box peers.
  const types::Node self = MakeNode("self", "u", {"100.64.0.1"});
  for (const Case& c : std::vector<Case>{
           {"last address of a family wins",
            MakeNode("self", "u", {"100.64.0.1", "fd7a::1", "100.64.0.9", "fd7a::9"}),
            {},
            kSelf,
            "100.64.0.9",
            "fd7a::9"},
           {"IPv4-mapped counts as IPv6, invalid texts are skipped",
            MakeNode("self", "u", {"::ffff:100.64.0.2", "nonsense", "100.64.0.3", ""}),
            {},
            kSelf,
            "100.64.0.3",
            "::ffff:100.64.0.2"},
           {"the later of two nodes with one name wins",
            self,
            {{MakeNode("Box", "u", {"100.64.0.5"}), true},
             {MakeNode("box", "U", {"100.64.0.6"}), true}},
            kBox,
            "100.64.0.6",
            "-"},
           {"families are separate: the later node only replaces its own family",
            self,
            {{MakeNode("box", "u", {"100.64.0.5", "fd7a::5"}), true},
             {MakeNode("box", "u", {"100.64.0.6"}), true}},
            kBox,
            "100.64.0.6",
            "fd7a::5"},
           {"a peer with self's name replaces self",
            self,
            {{MakeNode("self", "u", {"100.64.0.7"}), true}},
            kSelf,
            "100.64.0.7",
            "-"},
           {"an unchecked peer takes nothing from self, in either family",
            self,
            {{MakeNode("self", "u", {"100.64.0.66", "fd7a::66"}), false}},
            kSelf,
            "100.64.0.1",
            "-"},
           {"an unchecked later peer takes nothing from a checked one",
            self,
            {{MakeNode("box", "u", {"100.64.0.5"}), true},
             {MakeNode("box", "u", {"100.64.0.66", "fd7a::66"}), false}},
            kBox,
            "100.64.0.5",
            "-"},
           {"nor does an unchecked earlier one, even with the family the checked one lacks",
            self,
            {{MakeNode("box", "u", {"fd7a::66"}), false},
             {MakeNode("box", "u", {"100.64.0.5"}), true}},
            kBox,
            "100.64.0.5",
            "-"},
           {"unchecked nodes alone keep the ordinary rule",
            self,
            {{MakeNode("box", "u", {"100.64.0.5", "fd7a::5"}), false},
             {MakeNode("box", "u", {"100.64.0.6"}), false}},
            kBox,
            "100.64.0.6",
            "fd7a::5"},
       }) {
    auto z = NewZone("mesh.test");
    std::vector<ZonePeer> peers;
    // The pointers refer into c.peers, which lives through the whole iteration, so they stay valid
    // through Rebuild and the lookups.
    for (const auto& [node, checked] : c.peers) peers.push_back({&node, checked});
    // A fresh zone per case keeps one case's names out of the next.
    z->Rebuild(c.self, peers);
    EXPECT_EQ(A(*z, c.name), c.a) << c.what;
    EXPECT_EQ(AAAA(*z, c.name), c.aaaa) << c.what;
  }
}

TEST(Zone, RebuildReplacesTheWholeZone) {
  auto z = NewZone("mesh.test");
  const types::Node self = MakeNode("self", "u", {"100.64.0.1"});
  std::vector<types::Node> peers = {MakeNode("old", "u", {"100.64.0.2"})};
  z->Rebuild(self, peers);
  ASSERT_TRUE(z->Has("old.u.mesh.test."));
  peers = {MakeNode("new", "u", {"100.64.0.3"})};
  // Same self, new peer list: the earlier peer's name must be gone, not kept beside the new one.
  z->Rebuild(self, peers);
  EXPECT_FALSE(z->Has("old.u.mesh.test."));
  EXPECT_EQ(A(*z, "new.u.mesh.test."), "100.64.0.3");
}

// Thousands of names, some of them shared by several nodes (checked or not), against a plain
// map filled by the documented rules: every name resolves as the rules say and no other does.
TEST(Zone, ManyNamesMatchAPlainMap) {
  auto z = NewZone("mesh.test");
  const types::Node self = MakeNode("self", "u", {"100.64.0.1"});
  std::vector<types::Node> nodes;
  std::vector<bool> checked;
  for (uint32_t i = 0; i < 3000; ++i) {
    // Every seventh node reuses an earlier node's name in other letter case.
    const uint32_t name = i % 7 == 6 ? i / 3 : i;
    std::vector<std::string> ips;
    if (i % 5 != 4) ips.push_back(StrCat("100.64.", i >> 8, ".", i & 0xff));
    if (i % 3 != 2) ips.push_back(StrCat("fd7a::", i));
    // The unparsable text on every eleventh node must be skipped without disturbing that node's
    // other addresses.
    if (i % 11 == 0) ips.push_back("not an address");
    nodes.push_back(MakeNode(StrCat(i % 7 == 6 ? "Box-" : "box-", name), "u", std::move(ips)));
    // Every thirteenth node is unchecked, so some shared names mix checked and unchecked nodes.
    checked.push_back(i % 13 != 12);
  }
  std::vector<ZonePeer> peers;
  for (size_t i = 0; i < nodes.size(); ++i) peers.push_back({&nodes[i], checked[i]});
  z->Rebuild(self, peers);

  std::map<std::string, std::pair<std::string, std::string>> want;  // name: A, AAAA
  // Mirrors Rebuild, where self counts as checked.
  std::set<std::string> held = {"self.u.mesh.test."};
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (checked[i]) held.insert(z->FQDN(nodes[i].Name, nodes[i].User));
  }
  want["self.u.mesh.test."] = {"100.64.0.1", "-"};
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string fqdn = z->FQDN(nodes[i].Name, nodes[i].User);
    // As in Rebuild, an unchecked node loses all its addresses when any checked node holds the
    // name, whatever its position.
    if (!checked[i] && held.contains(fqdn)) continue;
    for (const std::string& text : nodes[i].MeshIPs) {
      auto ip = net::ParseAddr(text);
      if (!ip.ok()) continue;
      // try_emplace creates an entry only once a valid address appears, so names whose nodes gave
      // none stay out of want, matching Has reporting false for them.
      auto& [a, aaaa] = want.try_emplace(fqdn, "-", "-").first->second;
      (ip->Is4() ? a : aaaa) = ip->String();
    }
  }
  // Makes sure the generated set really holds thousands of distinct names rather than a few merged
  // ones.
  ASSERT_GT(want.size(), 2000u);
  for (const auto& [fqdn, addrs] : want) {
    EXPECT_EQ(A(*z, fqdn), addrs.first) << fqdn;
    EXPECT_EQ(AAAA(*z, fqdn), addrs.second) << fqdn;
  }
  size_t without = 0;  // names of nodes that gave no address
  for (const types::Node& n : nodes) {
    const std::string fqdn = z->FQDN(n.Name, n.User);
    if (want.contains(fqdn)) continue;
    // Node 14 is one: 14 % 5 == 4 and 14 % 3 == 2 leave it no address, and no node with i % 7 == 6
    // has i / 3 == 14.
    ++without;
    EXPECT_FALSE(z->Has(fqdn)) << fqdn;
  }
  EXPECT_GT(without, 0u);
  // Generated names stop at box-2999, so these were never added and must not resolve.
  for (uint32_t i = 3000; i < 3100; ++i) EXPECT_FALSE(z->Has(StrCat("box-", i, ".u.mesh.test.")));
}

}  // namespace
}  // namespace qv::dns
