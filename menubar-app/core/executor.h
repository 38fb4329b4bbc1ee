// The app's main executor: every piece of the app's own code runs on it, one task at a time, so
// nothing in the app takes a lock. Work that blocks runs elsewhere and posts its result back.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace qv::app {

using Duration = std::chrono::nanoseconds;
// Wall time: what the user's calendar says; it may jump.
using WallTime = std::chrono::system_clock::time_point;
// Continuous time: monotonic and counting through system sleep.
using ContinuousTime = std::chrono::steady_clock::time_point;

using Task = std::function<void()>;

// A scheduled task or repetition. Copies share one state; cancel() from any copy stops every
// run that has not started. Dropping a handle does not cancel.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool cancelled() const { return !cancelled_ || cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class MainExecutor {
 public:
  virtual ~MainExecutor() = default;

  // Runs task on the main thread after the tasks posted before it. Callable from any thread.
  virtual void post(Task task) = 0;
  // Runs task once, delay from now (continuous time). Callable from any thread.
  virtual TaskHandle postAfter(Duration delay, Task task) = 0;
  // Runs task every interval (continuous time), the first run one interval from now, until
  // cancelled. A run that is late does not pile up: the next is due one interval after it.
  virtual TaskHandle repeatEvery(Duration interval, Task task) = 0;

  virtual WallTime wallNow() const = 0;
  virtual ContinuousTime continuousNow() const = 0;
};

}  // namespace qv::app
