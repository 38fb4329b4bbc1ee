#include "platform/wireguard/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::wireguard {
namespace {

constexpr uint64_t kW = ReplayFilter::kWindowSize;
constexpr uint64_t kLimit = UINT64_MAX;

struct Step {
  uint64_t counter;
  bool accepted;
};

struct ReplayCase {
  const char* name;
  std::vector<Step> steps;
};

class ReplayTableTest : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTableTest, Steps) {
  ReplayFilter f;
  int i = 0;
  for (const auto& s : GetParam().steps) {
    EXPECT_EQ(f.ValidateCounter(s.counter, kLimit), s.accepted)
        << "step " << i << " counter " << s.counter;
    ++i;
  }
}

// Edges of the window: the first counter, word boundaries, the oldest counter still inside,
// and jumps that slide the window by more than the whole ring.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayTableTest,
    testing::Values(
        ReplayCase{"first_zero", {{0, true}, {0, false}}},
        ReplayCase{"in_order", {{0, true}, {1, true}, {1, false}, {2, true}}},
        ReplayCase{"out_of_order_inside",
                   {{0, true}, {9, true}, {8, true}, {7, true}, {7, false}, {10, true}}},
        ReplayCase{"oldest_in_window",
                   {{kW + 1, true}, {1, false}, {2, true}, {2, false}, {kW + 1, false}}},
        ReplayCase{
            "window_edge",
            {{kW, true}, {0, false}, {1, true}, {kW + 2, true}, {1, false}, {2, false}, {3, true}}},
        ReplayCase{"jump_forward_far",
                   {{0, true},
                    {1, true},
                    {3 * kW, true},
                    {3 * kW - 1, true},
                    {0, false},
                    {2 * kW, false},
                    {2 * kW + 1, true}}},
        ReplayCase{"jump_clears_old_bits",
                   // After sliding a whole ring forward, bits of the old words must not
                   // survive to reject fresh counters that map to the same positions.
                   {{5, true},
                    {5 + ReplayFilter::kRingBits, true},
                    {5 + ReplayFilter::kRingBits - 1, true},
                    {6 + ReplayFilter::kRingBits, true},
                    {5 + ReplayFilter::kRingBits, false}}},
        // Held back 5 ms of a 10 Gbit/s transfer in 1420-byte packets: ~4400 counters.
        ReplayCase{"late_by_thousands",
                   {{0, true}, {4500, true}, {1, true}, {4499, true}, {1, false}, {2, true}}},
        ReplayCase{"word_boundaries",
                   {{63, true},
                    {64, true},
                    {65, true},
                    {127, true},
                    {128, true},
                    {64, false},
                    {62, true},
                    {0, true}}}),
    [](const auto& info) { return info.param.name; });

TEST(ReplayTest, LimitRejects) {
  ReplayFilter f;
  EXPECT_FALSE(f.ValidateCounter(100, 100));
  EXPECT_TRUE(f.ValidateCounter(99, 100));
  EXPECT_FALSE(f.ValidateCounter(UINT64_MAX, UINT64_MAX));
}

TEST(ReplayTest, EveryCounterOnceAcrossManyWindows) {
  ReplayFilter f;
  // Deliver counters in a shuffled but bounded order; each is accepted exactly once.
  uint64_t n = 10 * ReplayFilter::kRingBits;
  for (uint64_t base = 0; base < n; base += 100) {
    for (uint64_t i = 100; i-- > 0;) EXPECT_TRUE(f.ValidateCounter(base + i, kLimit));
    for (uint64_t i = 0; i < 100; ++i) EXPECT_FALSE(f.ValidateCounter(base + i, kLimit));
  }
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(0, kLimit));
}

}  // namespace
}  // namespace qv::wireguard
