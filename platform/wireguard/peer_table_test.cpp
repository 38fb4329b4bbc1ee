#include "platform/wireguard/peer_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace qv::wireguard {
namespace {

// Random additions and removals, a key often removed and added again before the table settles,
// against an ordered map: Find answers as the map does at every step, and a settled table holds
// the map's peers in its order.
TEST(PeerTableTest, RandomChangesAgainstAnOrderedMap) {
  std::mt19937 rng(7);
  PeerTable table;
  std::map<Key, std::shared_ptr<Peer>> want;
  // Few distinct keys, so that the same key comes and goes within one round.
  auto random_key = [&] {
    Key k{};
    k[0] = static_cast<uint8_t>(rng() % 40);
    k[31] = static_cast<uint8_t>(rng() % 3);
    return k;
  };
  for (int round = 0; round < 200; ++round) {
    const int changes = static_cast<int>(rng() % 12);
    for (int c = 0; c < changes; ++c) {
      const Key k = random_key();
      auto it = want.find(k);
      if (it == want.end()) {
        auto peer = std::make_shared<Peer>(k);
        table.Add(peer);
        want[k] = peer;
      } else {
        table.Remove(*it->second);
        want.erase(it);
      }
      for (int probe = 0; probe < 4; ++probe) {
        const Key q = random_key();
        const std::shared_ptr<Peer>* got = table.Find(q);
        auto w = want.find(q);
        ASSERT_EQ(got == nullptr ? nullptr : got->get(),
                  w == want.end() ? nullptr : w->second.get())
            << "round " << round;
      }
    }
    table.Settle();
    ASSERT_EQ(table.size(), want.size());
    ASSERT_EQ(table.entries().size(), want.size());
    auto w = want.begin();
    for (const PeerTable::Entry& e : table.entries()) {
      ASSERT_EQ(e.peer.get(), w->second.get()) << "round " << round;
      EXPECT_EQ(e.key, w->first);
      ++w;
    }
  }
}

}  // namespace
}  // namespace qv::wireguard
