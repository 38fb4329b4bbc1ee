#include "menubar-app/core/manual_executor.h"

namespace qv::app {

namespace {
constexpr WallTime kDefaultWallStart{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z
}  // namespace

ManualExecutor::ManualExecutor() : ManualExecutor(kDefaultWallStart) {}

ManualExecutor::ManualExecutor(WallTime wall_start)
    : wall_(wall_start), continuous_(ContinuousTime{} + std::chrono::hours(1)) {}

void ManualExecutor::post(Task task) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  cv_.notify_all();
}

TaskHandle ManualExecutor::postAfter(Duration delay, Task task) {
  return schedule(delay, Duration{}, std::move(task));
}

TaskHandle ManualExecutor::repeatEvery(Duration interval, Task task) {
  if (interval <= Duration{}) interval = std::chrono::milliseconds(1);
  return schedule(interval, interval, std::move(task));
}

TaskHandle ManualExecutor::schedule(Duration delay, Duration interval, Task task) {
  TaskHandle handle(std::make_shared<std::atomic<bool>>(false));
  {
    std::lock_guard lock(mu_);
    if (delay < Duration{}) delay = Duration{};
    timed_.emplace(Key{continuous_ + delay, seq_++},
                   Timed{std::make_shared<Task>(std::move(task)), handle, interval});
  }
  cv_.notify_all();
  return handle;
}

WallTime ManualExecutor::wallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

ContinuousTime ManualExecutor::continuousNow() const {
  std::lock_guard lock(mu_);
  return continuous_;
}

bool ManualExecutor::takeOne(Task& out) {
  std::lock_guard lock(mu_);
  if (!posted_.empty()) {
    out = std::move(posted_.front());
    posted_.pop_front();
    return true;
  }
  while (!timed_.empty() && timed_.begin()->first.first <= continuous_) {
    auto node = timed_.extract(timed_.begin());
    Timed& t = node.mapped();
    if (t.handle.cancelled()) continue;
    // A repetition is rescheduled before it runs, so the run may cancel it.
    if (t.interval > Duration{}) {
      timed_.emplace(Key{continuous_ + t.interval, seq_++}, Timed{t.task, t.handle, t.interval});
    }
    out = [task = t.task, h = t.handle] {
      if (!h.cancelled()) (*task)();
    };
    return true;
  }
  return false;
}

size_t ManualExecutor::runUntilIdle() {
  size_t ran = 0;
  Task t;
  while (takeOne(t)) {
    t();
    t = nullptr;
    ++ran;
  }
  return ran;
}

void ManualExecutor::advance(Duration d) {
  ContinuousTime target;
  {
    std::lock_guard lock(mu_);
    target = continuous_ + d;
  }
  for (;;) {
    runUntilIdle();
    std::lock_guard lock(mu_);
    // The next timed task due by the target, skipping cancelled ones.
    while (!timed_.empty() && timed_.begin()->second.handle.cancelled())
      timed_.erase(timed_.begin());
    if (timed_.empty() || timed_.begin()->first.first > target) {
      wall_ += target - continuous_;
      continuous_ = target;
      break;
    }
    const ContinuousTime due = timed_.begin()->first.first;
    if (due > continuous_) {
      wall_ += due - continuous_;
      continuous_ = due;
    }
  }
  runUntilIdle();
}

void ManualExecutor::setWallTime(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

bool ManualExecutor::runUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Task t;
    while (takeOne(t)) {
      t();
      t = nullptr;
      if (cond()) return true;
    }
    if (cond()) return true;
    std::unique_lock lock(mu_);
    const bool woke = cv_.wait_until(lock, deadline, [&] {
      return !posted_.empty() || (!timed_.empty() && timed_.begin()->first.first <= continuous_);
    });
    if (!woke) return false;
  }
}

size_t ManualExecutor::pendingTimed() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, t] : timed_) {
    if (!t.handle.cancelled()) ++n;
  }
  return n;
}

}  // namespace qv::app
