#include "menubar-app/app/app_delegate.h"

#include <gtest/gtest.h>

#include "menubar-app/core/manual_executor.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

TEST(AppDelegateTest, TheReminderRunsOnceOneSecondAfterLaunching) {
  ManualExecutor main;
  int shown = 0;
  AppDelegate().applicationDidFinishLaunching(main, [&] { ++shown; });
  main.runUntilIdle();
  EXPECT_EQ(shown, 0);
  main.advance(999ms);
  EXPECT_EQ(shown, 0);
  main.advance(1ms);
  EXPECT_EQ(shown, 1);
  main.advance(1h);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(main.pendingTimed(), 0u);
}

}  // namespace
}  // namespace qv::app
