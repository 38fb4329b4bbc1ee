#include "platform/base/flat_hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {
namespace {

// Sends every key to one of four values, so that probes run long and wrap around the index.
struct CrowdedHash {
  size_t operator()(uint32_t k) const { return k % 4; }
};

// A random mix of additions, look-ups, copies and comparisons against std::unordered_map, with
// a good and a crowded hash; every entry is checked after each round, and the walk is in the
// order the entries were added.
template <typename Hash>
void MatchesUnorderedMap(uint32_t keys, uint32_t seed) {
  std::mt19937 rng(seed);
  FlatHashMap<uint32_t, std::string, Hash> map;
  std::unordered_map<uint32_t, std::string> want;
  std::vector<uint32_t> order;  // first additions, in turn
  for (int round = 0; round < 40; ++round) {
    for (int op = 0; op < 100; ++op) {
      const uint32_t k = rng() % keys;
      const bool fresh = !want.contains(k);
      switch (rng() % 4) {
        case 0:
          map[k] += "x";
          want[k] += "x";
          break;
        case 1: {
          const auto [it, made] = map.try_emplace(k, std::to_string(op));
          EXPECT_EQ(made, fresh);
          EXPECT_EQ(it->first, k);
          want.try_emplace(k, std::to_string(op));
          EXPECT_EQ(it->second, want[k]);
          break;
        }
        case 2:
          EXPECT_EQ(map.contains(k), !fresh);
          EXPECT_EQ(map.count(k), fresh ? 0u : 1u);
          if (fresh) {
            EXPECT_EQ(map.find(k), map.end());
            EXPECT_THROW((void)map.at(k), std::out_of_range);
          } else {
            EXPECT_EQ(map.at(k), want[k]);
          }
          continue;
        default:
          map.reserve(map.size() + rng() % 50);
          continue;
      }
      if (fresh) order.push_back(k);
    }
    ASSERT_EQ(map.size(), want.size());
    for (const auto& [k, v] : want) {
      auto it = map.find(k);
      ASSERT_NE(it, map.end()) << k;
      EXPECT_EQ(it->second, v) << k;
    }
    std::vector<uint32_t> walked;
    for (const auto& [k, v] : map) walked.push_back(k);
    EXPECT_EQ(walked, order);

    FlatHashMap<uint32_t, std::string, Hash> copy = map;
    EXPECT_TRUE(copy == map);
    if (!want.empty()) {
      copy[order.front()] += "!";
      EXPECT_FALSE(copy == map);
      copy = map;
      EXPECT_TRUE(copy == map);
    }
    const uint32_t more = keys + 1 + static_cast<uint32_t>(round);  // a key the map does not hold
    copy[more];
    EXPECT_FALSE(copy == map);
    map = std::move(copy);
    want[more];
    order.push_back(more);
    map = FlatHashMap<uint32_t, std::string, Hash>(map);  // copied and moved back whole
  }
}

TEST(FlatHashMap, MatchesUnorderedMap) {
  MatchesUnorderedMap<std::hash<uint32_t>>(3000, 1);
  MatchesUnorderedMap<std::hash<uint32_t>>(50, 2);
  MatchesUnorderedMap<CrowdedHash>(300, 3);
}

TEST(FlatHashMap, EqualityIgnoresOrderAndTheFirstOfEqualKeysStays) {
  FlatHashMap<int, int> a = {{1, 10}, {2, 20}, {1, 99}};
  FlatHashMap<int, int> b = {{2, 20}, {1, 10}};
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.at(1), 10);
  EXPECT_TRUE(a == b);
  b[3];
  EXPECT_FALSE(a == b);
  EXPECT_EQ(b.at(3), 0);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.find(1), a.end());
  a[1] = 5;
  EXPECT_EQ(a.at(1), 5);
  FlatHashMap<int, int> empty;
  EXPECT_EQ(empty.find(1), empty.end());
  EXPECT_TRUE((empty == FlatHashMap<int, int>()));
}

}  // namespace
}  // namespace qv
