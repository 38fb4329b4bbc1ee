/*
 * Tests PeerPath in three ways: how candidates are ordered by endpoint text, the rule that a
 * direct endpoint must exactly match a current candidate, and that rule under concurrent writers
 * and readers. Eps and Texts convert between literal endpoint strings and AddrPort lists. TestKey
 * gives a fixed key whose first byte is 7.
 */
#include "internal/magicsock/peer_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qv::magicsock {
namespace {

std::vector<net::AddrPort> Eps(std::initializer_list<const char*> texts) {
  std::vector<net::AddrPort> out;
  for (const char* t : texts) out.push_back(net::AddrPort::MustParse(t));
  return out;
}

std::vector<std::string> Texts(const std::vector<net::AddrPort>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.String());
  return out;
}

types::Key TestKey() {
  std::array<uint8_t, 32> b{};
  b[0] = 7;
  return types::Key(b);
}

TEST(PeerPathTest, CandidatesSortByTextBytes) {
  struct Case {
    std::vector<net::AddrPort> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {Eps({"10.0.0.9:1", "[2001:db8::1]:1", "10.0.0.10:1"}),
       {"10.0.0.10:1", "10.0.0.9:1", "[2001:db8::1]:1"}},
      // Ports compare as text too: "1.2.3.4:10" before "1.2.3.4:9".
      {Eps({"1.2.3.4:9", "1.2.3.4:10"}), {"1.2.3.4:10", "1.2.3.4:9"}},
      // Duplicates stay; a zone sorts after the bare address.
      {Eps({"[fe80::1%eth1]:5", "[fe80::1]:5", "10.0.0.1:5", "10.0.0.1:5"}),
       {"10.0.0.1:5", "10.0.0.1:5", "[fe80::1%eth1]:5", "[fe80::1]:5"}},
      {Eps({"[::ffff:1.2.3.4]:1", "1.2.3.4:1"}), {"1.2.3.4:1", "[::ffff:1.2.3.4]:1"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    PeerPath p(TestKey());
    p.SetCandidates(c.in);
    EXPECT_EQ(Texts(p.Candidates()), c.want);
  }
}

TEST(PeerPathTest, DirectEndpointFollowsExactCandidates) {
  PeerPath p(TestKey());
  EXPECT_EQ(p.Peer(), TestKey());
  EXPECT_EQ(p.Current().kind, "relay");
  EXPECT_FALSE(p.Current().endpoint.IsValid());

  // One IPv4 candidate and one link-local IPv6 candidate with zone eth0. Each near miss below
  // differs from a candidate in one part only: port, mapped form, missing zone or other zone.
  p.SetCandidates(Eps({"192.0.2.7:4000", "[fe80::1%eth0]:4000"}));
  // Only an exact candidate is accepted: not another port, zone or the IPv4-mapped form.
  for (const char* near :
       {"192.0.2.7:4001", "[::ffff:192.0.2.7]:4000", "[fe80::1]:4000", "[fe80::1%eth1]:4000"}) {
    EXPECT_FALSE(p.ConfirmDirect(net::AddrPort::MustParse(near))) << near;
  }
  EXPECT_EQ(p.Current().kind, "relay");

  ASSERT_TRUE(p.ConfirmDirect(net::AddrPort::MustParse("[fe80::1%eth0]:4000")));
  EXPECT_EQ(p.Current().kind, "direct");
  EXPECT_EQ(p.Current().endpoint.String(), "[fe80::1%eth0]:4000");
  // A failed confirm leaves the earlier endpoint in place.
  EXPECT_FALSE(p.ConfirmDirect(net::AddrPort::MustParse("198.51.100.1:1")));
  EXPECT_EQ(p.Current().endpoint.String(), "[fe80::1%eth0]:4000");
  // Confirming another candidate replaces it.
  ASSERT_TRUE(p.ConfirmDirect(net::AddrPort::MustParse("192.0.2.7:4000")));
  EXPECT_EQ(p.Current().endpoint.String(), "192.0.2.7:4000");

  // New candidates that still hold it keep it; ones that do not drop it.
  p.SetCandidates(Eps({"192.0.2.7:4000", "192.0.2.8:4000"}));
  EXPECT_EQ(p.Current().kind, "direct");
  p.SetCandidates(Eps({"[::ffff:192.0.2.7]:4000"}));
  EXPECT_EQ(p.Current().kind, "relay");
  EXPECT_FALSE(p.Current().endpoint.IsValid());

  p.SetCandidates(Eps({"192.0.2.7:4000"}));
  EXPECT_EQ(p.Current().kind, "relay") << "a dropped endpoint does not come back by itself";
  ASSERT_TRUE(p.ConfirmDirect(net::AddrPort::MustParse("192.0.2.7:4000")));
  p.LoseDirect();
  EXPECT_EQ(p.Current().kind, "relay");
  EXPECT_FALSE(p.Current().endpoint.IsValid());
}

TEST(PeerPathTest, ConcurrentUseKeepsTheInvariant) {
  PeerPath p(TestKey());
  const auto a = Eps({"10.0.0.1:1", "10.0.0.2:1"});
  const auto b = Eps({"10.0.0.2:1", "10.0.0.3:1"});
  p.SetCandidates(a);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Alternates b, a, b, ... The last iteration, i = 1999, is odd and sets a, which the final
    // check relies on.
    for (int i = 0; i < 2000; ++i) p.SetCandidates(i % 2 ? a : b);
    stop = true;
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const auto all = Eps({"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"});
      for (int i = 0; !stop; ++i) {
        (void)p.ConfirmDirect(all[(i + t) % 3]);
        // Every seventh round clears the direct endpoint, so confirms and losses interleave with
        // the candidate swaps.
        if (i % 7 == 0) p.LoseDirect();
        auto cur = p.Current();
        if (cur.kind == "direct") {
          EXPECT_TRUE(containsAddrPort(all, cur.endpoint)) << cur.endpoint.String();
        }
        // Both lists hold two endpoints, so any other size would mean a reader saw a half-replaced
        // list.
        EXPECT_EQ(p.Candidates().size(), 2u);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto cur = p.Current();
  if (cur.kind == "direct") {
    // After join no thread is writing, so this checks the invariant against the settled list
    // rather than against the union of all endpoints.
    EXPECT_TRUE(containsAddrPort(p.Candidates(), cur.endpoint));
  }
  EXPECT_EQ(Texts(p.Candidates()), Texts(a)) << "the last list set wins";
}

}  // namespace
}  // namespace qv::magicsock
