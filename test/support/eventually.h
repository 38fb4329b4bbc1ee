// Waiting for what another thread does: header-only, so tests that link no test-support library
// use it too.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qv::testsupport {

// Polls cond in short real-time steps until it holds or limit passes; cond is asked once more
// at the limit, so a thread descheduled meanwhile does not fail the wait.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qv::testsupport
