#include "platform/base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Context, CancelEndsChildrenAndRunsCallbacksOnce) {
  Context root = Background();
  auto [parent, cancel_parent] = WithCancel(root);
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child.AfterFunc([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Err().ok());

  cancel_parent();
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(Error::Canceled()));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(root.Done());
  cancel_child();
  EXPECT_EQ(calls, 1);
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(Context, AfterFuncOnEndedContextRunsAtOnceAndStoppedOneNever) {
  auto [ctx, cancel] = WithCancel(Background());
  int stopped_calls = 0;
  auto reg = ctx.AfterFunc([&] { ++stopped_calls; });
  EXPECT_TRUE(reg.Stop());
  cancel();
  EXPECT_EQ(stopped_calls, 0);
  int late = 0;
  auto late_reg = ctx.AfterFunc([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DeadlinesFollowTheFakeClock) {
  FakeClock clock;
  Context root = Background(clock);
  auto [outer, cancel_outer] = WithTimeout(root, 10s);
  auto [inner, cancel_inner] = WithTimeout(outer, 30s);  // capped by the outer deadline
  ASSERT_TRUE(inner.Deadline().has_value());
  EXPECT_EQ(*inner.Deadline(), clock.Now() + 10s);
  EXPECT_EQ(*inner.Remaining(), Duration(10s));

  clock.Advance(9s);
  EXPECT_FALSE(inner.Done());
  clock.Advance(1s);
  EXPECT_TRUE(outer.Done());
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(inner.Err().Is(Error::DeadlineExceeded()));
  cancel_inner();
  cancel_outer();
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithDeadline(Background(clock), clock.Now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().IsDeadline());
  cancel();
}

TEST(Context, CancelFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(Context, RealTimeoutFires) {
  // Taken first: the timer may start running before WithTimeout returns.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ctx.Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
  EXPECT_TRUE(ctx.Err().IsDeadline());
  cancel();
}

TEST(Context, StopWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.AfterFunc([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished);
  t.join();
}

// A nearer timer set while the real clock waits for a far one fires on time, and a stopped one
// never, though it was the earliest.
TEST(Clock, RealTimersFireByDueTimeAndStoppedOnesNever) {
  Clock& clock = RealClock();
  std::atomic<int> fired{0};
  auto far = clock.AfterFunc(10s, [&] { fired |= 1; });
  auto stopped = clock.AfterFunc(20ms, [&] { fired |= 2; });
  auto near = clock.AfterFunc(40ms, [&] { fired |= 4; });
  EXPECT_TRUE(stopped->Stop());
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (fired == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fired, 4);
  EXPECT_TRUE(far->Stop());
  EXPECT_FALSE(near->Stop());
}

TEST(Clock, FakeSleepWakesOnAdvanceOrCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background(clock));
  Error slept = Error::New("unset");
  std::thread sleeper([&] { slept = clock.Sleep(ctx, 5s); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.PendingDelays(), std::vector<Duration>{1s});
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept.ok());

  std::thread sleeper2([&] { slept = clock.Sleep(ctx, 5s); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto later = clock.AfterFunc(7s, [] {});
  EXPECT_EQ(clock.PendingDelays(), (std::vector<Duration>{5s, 7s}));
  cancel();
  sleeper2.join();
  EXPECT_TRUE(slept.IsCanceled());
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_TRUE(later->Stop());
  EXPECT_TRUE(clock.PendingDelays().empty());
}

TEST(Clock, FakeTimersFireInDueOrderAndMayRearm) {
  FakeClock clock;
  std::vector<int> order;
  std::unique_ptr<Timer> rearmed;
  auto a = clock.AfterFunc(3s, [&] { order.push_back(3); });
  auto b = clock.AfterFunc(1s, [&] {
    order.push_back(1);
    rearmed = clock.AfterFunc(1s, [&] { order.push_back(2); });
  });
  auto c = clock.AfterFunc(4s, [&] { order.push_back(4); });
  EXPECT_TRUE(c->Stop());
  clock.Advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(a->Stop());
}

}  // namespace
}  // namespace qv
