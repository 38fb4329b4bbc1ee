// Independent CPU work spread over a few threads for one call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace qv::daemon {

// Runs each(i) for every i below n on up to width threads, this one among them; when no thread
// is to be had, this one does the rest. Returns once every each(i) has returned.
inline void RunSideBySide(size_t n, size_t width, const std::function<void(size_t)>& each) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) each(i);
  };
  std::vector<std::jthread> helpers;
  for (size_t k = 1; k < std::min(n, width); ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}

}  // namespace qv::daemon
