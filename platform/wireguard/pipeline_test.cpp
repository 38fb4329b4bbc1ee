#include "platform/wireguard/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv::wireguard {
namespace {

std::shared_ptr<Keypair> NewKeypair(uint8_t seed) {
  SessionKeys keys;
  keys.send.array().fill(seed);
  keys.receive.array().fill(static_cast<uint8_t>(seed + 1));
  return std::make_shared<Keypair>(keys, true, 1, 2, Time{});
}

// A worker's contexts hold a session's keys; they must go when the session does, in every
// worker, not linger until the slot is reused.
TEST(CipherCacheTest, EndedSessionsAreWipedFromEveryCache) {
  CipherCache a, b;
  auto one = NewKeypair(1), two = NewKeypair(3);
  uint64_t one_id = one->id, two_id = two->id;
  {
    qv::MutexLock ha(a.InUse());
    (void)a.For(*one, true);
    (void)a.For(*two, false);
  }
  {
    qv::MutexLock hb(b.InUse());
    (void)b.For(*one, false);
  }
  ASSERT_TRUE(a.Holds(one_id));
  ASSERT_TRUE(b.Holds(one_id));
  one.reset();
  EXPECT_FALSE(a.Holds(one_id));
  EXPECT_FALSE(b.Holds(one_id));
  EXPECT_TRUE(a.Holds(two_id));
  two.reset();
  EXPECT_FALSE(a.Holds(two_id));
}

// A cache keeps sealing correctly for the sessions that live on, and a freed slot is set up
// again from the keys when its session comes back.
TEST(CipherCacheTest, ContextsMatchTheSessionsKeysAcrossWipes) {
  CipherCache cache;
  auto live = NewKeypair(5);
  std::array<uint8_t, 12> nonce{};
  Bytes want = crypto::chacha20poly1305::Seal(
      std::span<const uint8_t, 32>(live->send_key.data(), 32), nonce, AsBytes("payload"), {});
  for (int round = 0; round < 20; ++round) {
    auto gone = NewKeypair(static_cast<uint8_t>(100 + round));
    {
      qv::MutexLock hold(cache.InUse());
      (void)cache.For(*gone, true);
      EXPECT_EQ(cache.For(*live, true).Seal(nonce, AsBytes("payload"), {}), want);
    }
  }
  EXPECT_TRUE(cache.Holds(live->id));
}

// Sessions ending on other threads while a worker seals never deadlock with it or pull a
// context from under it (which the sanitizers would see).
TEST(CipherCacheTest, SessionsEndWhileAWorkerSeals) {
  CipherCache cache;
  std::array<uint8_t, 12> nonce{};
  std::vector<std::shared_ptr<Keypair>> live;
  std::vector<Bytes> want;
  for (uint8_t i = 0; i < 4; ++i) {
    live.push_back(NewKeypair(static_cast<uint8_t>(2 * i)));
    want.push_back(crypto::chacha20poly1305::Seal(
        std::span<const uint8_t, 32>(live.back()->send_key.data(), 32), nonce, AsBytes("x"), {}));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> sealed{0}, wrong{0};
  std::thread worker([&] {
    while (!stop) {
      qv::MutexLock hold(cache.InUse());
      for (size_t i = 0; i < live.size(); ++i) {
        bool ok = cache.For(*live[i], true).Seal(nonce, AsBytes("x"), {}) == want[i];
        ++(ok ? sealed : wrong);
      }
    }
  });
  while (sealed == 0) std::this_thread::yield();
  for (int i = 0; i < 500; ++i) {
    auto kp = NewKeypair(static_cast<uint8_t>(100 + i % 100));
    {
      qv::MutexLock hold(cache.InUse());
      (void)cache.For(*kp, false);
    }
    kp.reset();  // wipes, waiting for the worker's batch
  }
  int before = sealed;
  while (sealed == before) std::this_thread::yield();
  stop = true;
  worker.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qv::wireguard
