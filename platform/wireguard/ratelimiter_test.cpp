#include "platform/wireguard/ratelimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::wireguard {
namespace {

const Time kStart = Time() + std::chrono::hours(24 * 365 * 56);

net::IPAddr Addr(const char* s) { return net::IPAddr::MustParse(s); }

// One address asking at the given offsets from the start, and which of them are allowed.
TEST(RateLimiterTest, TokenBucketPerAddress) {
  struct Case {
    const char* name;
    std::vector<Duration> at;
    std::vector<bool> allowed;
  };
  const Case cases[] = {
      {"a burst of five, then nothing",
       {0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 1ms},
       {true, true, true, true, true, false, false}},
      {"one more every fiftieth of a second",
       {0ms, 0ms, 0ms, 0ms, 0ms, 49ms, 50ms, 99ms, 100ms},
       {true, true, true, true, true, false, true, false, true}},
      {"a quiet spell refills at most the burst",
       {0ms, 0ms, 0ms, 0ms, 0ms, 900ms, 900ms, 900ms, 900ms, 900ms, 900ms},
       {true, true, true, true, true, true, true, true, true, true, false}},
      {"refused asks do not pay",
       {0ms, 0ms, 0ms, 0ms, 0ms, 10ms, 20ms, 30ms, 40ms, 50ms},
       {true, true, true, true, true, false, false, false, false, true}},
      {"a clock stepping back refills nothing",
       {500ms, 500ms, 500ms, 500ms, 500ms, 0ms, 540ms, 550ms},
       {true, true, true, true, true, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter rl;
    ASSERT_EQ(c.at.size(), c.allowed.size());
    for (size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ(rl.Allow(Addr("192.0.2.7"), kStart + c.at[i]), c.allowed[i]) << "ask " << i;
    }
  }
}

TEST(RateLimiterTest, SustainedRateIsTwentyPerSecondAfterTheBurst) {
  RateLimiter rl;
  int allowed = 0;
  for (int ms = 0; ms < 10000; ++ms) allowed += rl.Allow(Addr("2001:db8::1"), kStart + 1ms * ms);
  // The burst at 0 ms, then one every 50 ms from 50 ms to 9950 ms.
  EXPECT_EQ(allowed, kHandshakeBurst + 199);
}

TEST(RateLimiterTest, AddressesHaveTheirOwnBuckets) {
  RateLimiter rl;
  for (int i = 0; i < kHandshakeBurst; ++i) ASSERT_TRUE(rl.Allow(Addr("192.0.2.1"), kStart));
  EXPECT_FALSE(rl.Allow(Addr("192.0.2.1"), kStart));
  // The IPv4-mapped form is the same sender; the port plays no part, so it is not an argument.
  EXPECT_FALSE(rl.Allow(Addr("::ffff:192.0.2.1"), kStart));
  EXPECT_TRUE(rl.Allow(Addr("192.0.2.2"), kStart));
  EXPECT_TRUE(rl.Allow(Addr("2001:db8::1"), kStart));
  EXPECT_EQ(rl.Size(), 3u);
}

TEST(RateLimiterTest, IdleAddressesExpireAndTheTableIsBounded) {
  RateLimiter rl(4);
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}) {
    ASSERT_TRUE(rl.Allow(Addr(a), kStart));
  }
  // Full: a fifth address is refused while the others are fresh, a known one is not.
  EXPECT_FALSE(rl.Allow(Addr("192.0.2.5"), kStart + 500ms));
  EXPECT_TRUE(rl.Allow(Addr("192.0.2.1"), kStart + 500ms));
  EXPECT_EQ(rl.Size(), 4u);
  // A second on, all but the one heard from at 500 ms have been idle long enough to go.
  EXPECT_TRUE(rl.Allow(Addr("192.0.2.5"), kStart + 1s));
  EXPECT_EQ(rl.Size(), 2u);
  // And entries go without the table filling up, once an ask comes a second later.
  EXPECT_TRUE(rl.Allow(Addr("192.0.2.9"), kStart + 3s));
  EXPECT_EQ(rl.Size(), 1u);
}

// The switch turns on when the queue runs long and stays on for a second after it last did.
TEST(UnderLoadSwitchTest, StaysOnForASecondAfterTheQueueDrains) {
  struct Step {
    Duration at;
    size_t queued;
    bool under_load;
  };
  const std::vector<Step> steps = {
      {0ms, 0, false},    {10ms, 7, false},   {20ms, 8, true},    {30ms, 0, true},
      {1019ms, 0, true},  {1020ms, 0, false}, {1500ms, 20, true}, {2000ms, 1, true},
      {2499ms, 7, true},  {2500ms, 0, false}, {2600ms, 8, true},  {3599ms, 0, true},
      {3600ms, 0, false},
  };
  UnderLoadSwitch sw(8);
  for (const auto& s : steps) {
    EXPECT_EQ(sw.Update(s.queued, kStart + s.at), s.under_load)
        << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count() << " ms";
  }
}

}  // namespace
}  // namespace qv::wireguard
