// Runs the built verifier as a real process, the way the app does, for the tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc/command.h"

namespace qv::pqverify::testing {

struct Outcome {
  int status;
  std::string output;
};

inline Outcome RunVerifier(std::vector<std::string> args, std::string input) {
  proc::Command cmd;
  cmd.path = QV_PQVERIFY_PATH;
  cmd.args = std::move(args);
  cmd.input = std::move(input);
  cmd.timeout = std::chrono::seconds(20);
  cmd.check_exit = false;
  auto out = proc::Run(Background(), cmd);
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (!out.ok()) return {-1, ""};
  return {out->exit_code, out->output};
}

}  // namespace qv::pqverify::testing
