#include "menubar-app/core/loop_executor.h"

namespace qv::app {

void LoopExecutor::post(Task task) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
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
  TaskHandle handle(std::make_shared<std::atomic<bool>>(false));
  if (delay < Duration{}) delay = Duration{};
  {
    std::lock_guard lock(mu_);
    timed_.emplace(Key{continuousNow() + delay, seq_++},
                   Timed{std::make_shared<Task>(std::move(task)), handle, interval});
  }
  cv_.notify_all();
  return handle;
}

WallTime LoopExecutor::wallNow() const { return std::chrono::system_clock::now(); }

ContinuousTime LoopExecutor::continuousNow() const { return std::chrono::steady_clock::now(); }

bool LoopExecutor::onMainThread() const {
  std::lock_guard lock(mu_);
  return runner_ == std::this_thread::get_id();
}

void LoopExecutor::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void LoopExecutor::run() {
  std::unique_lock lock(mu_);
  runner_ = std::this_thread::get_id();
  while (!stopped_) {
    Task next;
    if (!posted_.empty()) {
      next = std::move(posted_.front());
      posted_.pop_front();
    } else {
      while (!timed_.empty() && timed_.begin()->second.handle.cancelled()) {
        timed_.erase(timed_.begin());
      }
      if (timed_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const ContinuousTime due = timed_.begin()->first.first;
      if (due > continuousNow()) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto node = timed_.extract(timed_.begin());
      Timed& t = node.mapped();
      // A repetition is rescheduled before it runs, so the run may cancel it; a late run does
      // not pile up, the next is due one interval after it.
      if (t.interval > Duration{}) {
        timed_.emplace(Key{continuousNow() + t.interval, seq_++},
                       Timed{t.task, t.handle, t.interval});
      }
      next = [task = t.task, h = t.handle] {
        if (!h.cancelled()) (*task)();
      };
    }
    lock.unlock();
    next();
    next = nullptr;
    lock.lock();
  }
  stopped_ = false;
  runner_ = {};
}

}  // namespace qv::app
