// Failures of a long-running loop in a row, so the loop logs when it starts failing and when it
// works again rather than on every retry, and waits longer between retries the longer it fails.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/base/clock.h"

namespace qv::wireguard {

class FailureStreak {
 public:
  FailureStreak(Duration first, Duration max) : first_(first), max_(max) {}

  // Counts one failure; returns how long to wait before the next try. `starts` says whether this
  // failure begins a streak (the one to log).
  Duration Failed(bool& starts) {
    starts = count_++ == 0;
    wait_ = wait_ == Duration::zero() ? first_ : std::min(2 * wait_, max_);
    return wait_;
  }

  // Ends a streak on success; returns how many failures it held (0 when there was none).
  uint64_t Succeeded() {
    uint64_t n = count_;
    count_ = 0;
    wait_ = Duration::zero();
    return n;
  }

 private:
  Duration first_, max_;
  uint64_t count_ = 0;
  Duration wait_{};
};

}  // namespace qv::wireguard
