#include "menubar-app/core/loop_executor.h"

namespace qv::app {

void LoopExecutor::post(Task task) {
  {
    qv::MutexLock lock(mu_);
    queue_.post(std::move(task));
  }
  cv_.notify_all();
}

TaskHandle LoopExecutor::postAfter(Duration delay, Task task) {
  return schedule(delay, Duration{}, std::move(task));
}

TaskHandle LoopExecutor::repeatEvery(Duration interval, Task task) {
  // A zero interval would make the loop spin on one task.
  if (interval <= Duration{}) interval = std::chrono::milliseconds(1);
  return schedule(interval, interval, std::move(task));
}

TaskHandle LoopExecutor::schedule(Duration delay, Duration interval, Task task) {
  TaskHandle handle;
  if (delay < Duration{}) delay = Duration{};
  {
    qv::MutexLock lock(mu_);
    handle = queue_.schedule(continuousNow() + delay, interval, std::move(task));
  }
  cv_.notify_all();
  return handle;
}

WallTime LoopExecutor::wallNow() const { return std::chrono::system_clock::now(); }

ContinuousTime LoopExecutor::continuousNow() const { return std::chrono::steady_clock::now(); }

bool LoopExecutor::onMainThread() const {
  qv::MutexLock lock(mu_);
  return runner_ == std::this_thread::get_id();
}

void LoopExecutor::stop() {
  {
    qv::MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void LoopExecutor::run() {
  qv::UniqueLock lock(mu_);
  runner_ = std::this_thread::get_id();
  while (!stopped_) {
    std::optional<Task> next = queue_.take(continuousNow());
    if (!next) {
      const std::optional<ContinuousTime> due = queue_.nextDue();
      if (due) {
        cv_.wait_until(lock, *due);
      } else {
        cv_.wait(lock);
      }
      continue;
    }
    lock.unlock();
    (*next)();
    next.reset();
    lock.lock();
  }
  stopped_ = false;
  runner_ = {};
}

}  // namespace qv::app
