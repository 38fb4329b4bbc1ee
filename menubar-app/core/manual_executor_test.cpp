#include "menubar-app/core/manual_executor.h"

#include "menubar-app/core/env.h"
#include "menubar-app/core/location_reporter.h"
#include "menubar-app/core/observable.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qv::app {
namespace {

using namespace std::chrono_literals;

TEST(ManualExecutor, RunsPostsThenTimedTasksInDueOrderAsTheClocksMove) {
  ManualExecutor ex;
  std::vector<std::string> ran;
  const WallTime wall0 = ex.wallNow();
  ex.postAfter(3s, [&] { ran.push_back("3s"); });
  ex.postAfter(1s, [&] {
    ran.push_back("1s");
    // Posted from a task: runs before the clock moves on to the next timed one.
    ex.post([&] { ran.push_back("post from 1s"); });
  });
  ex.post([&] { ran.push_back("post"); });
  EXPECT_EQ(ex.runUntilIdle(), 1u);
  EXPECT_EQ(ran, std::vector<std::string>{"post"});

  ex.advance(2s);
  EXPECT_EQ(ran, (std::vector<std::string>{"post", "1s", "post from 1s"}));
  EXPECT_EQ(ex.pendingTimed(), 1u);
  ex.advance(1s);
  EXPECT_EQ(ran.back(), "3s");
  EXPECT_EQ(ex.wallNow() - wall0, 3s);

  // The wall clock may jump alone.
  const ContinuousTime c = ex.continuousNow();
  ex.setWallTime(wall0 - 24h);
  EXPECT_EQ(ex.continuousNow(), c);
  EXPECT_EQ(ex.wallNow(), wall0 - 24h);
}

TEST(ManualExecutor, RepetitionRunsEveryIntervalUntilCancelledEvenFromItsOwnRun) {
  ManualExecutor ex;
  int runs = 0;
  TaskHandle h;
  h = ex.repeatEvery(2s, [&] {
    if (++runs == 3) h.cancel();
  });
  ex.advance(1s);
  EXPECT_EQ(runs, 0);
  ex.advance(1s);
  EXPECT_EQ(runs, 1);
  ex.advance(10s);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(ex.pendingTimed(), 0u);

  // Cancelled before it is due: never runs.
  bool late = false;
  TaskHandle once = ex.postAfter(1s, [&] { late = true; });
  once.cancel();
  ex.advance(5s);
  EXPECT_FALSE(late);
}

TEST(ManualExecutor, RunUntilRunsPostsFromAnotherThreadAndGivesUpAtItsLimit) {
  ManualExecutor ex;
  bool done = false;
  std::thread worker([&] {
    std::this_thread::sleep_for(20ms);
    ex.post([&] { done = true; });
  });
  EXPECT_TRUE(ex.runUntil([&] { return done; }, 5s));
  worker.join();
  EXPECT_FALSE(ex.runUntil([] { return false; }, 50ms));
}

}  // namespace
}  // namespace qv::app
