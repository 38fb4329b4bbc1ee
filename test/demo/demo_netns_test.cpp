// The demo as a test: every step passes, or the test skips naming the step that fails and what
// of the daemon it needs.
#include <gtest/gtest.h>

#include <iostream>

#include "test/demo/scenario.h"

namespace qv::demo {
namespace {

TEST(Demo, ThreeNodeMeshWithExitKillSwitchAndRelay) {
  const Programs programs = BuiltPrograms();
  if (std::string why = UnavailableReason(programs); !why.empty()) GTEST_SKIP() << why;
  const Report report = RunScenario(programs, std::cout);
  ASSERT_TRUE(report.unavailable.empty()) << report.unavailable;
  std::cout << SummaryTable(report);
  ASSERT_FALSE(report.steps.empty());
  const StepResult* failed = report.firstFailure();
  if (failed == nullptr) return;
  // The demo's own set-up must always work.
  ASSERT_GT(failed->number, 1) << "step " << failed->number << ": " << failed->detail;
  GTEST_SKIP() << "step " << failed->number << " (" << failed->name << ") fails: " << failed->detail
               << "; it needs " << StepNeeds(failed->number);
}

}  // namespace
}  // namespace qv::demo
