// The demo as a test: every step passes; a failure names the step and what of the daemon it
// exercises.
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
  FAIL() << "step " << failed->number << " (" << failed->name << ") fails: " << failed->detail
         << "; it needs " << StepNeeds(failed->number);
}

}  // namespace
}  // namespace qv::demo
