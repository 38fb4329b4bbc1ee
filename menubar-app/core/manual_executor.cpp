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
    qv::MutexLock lock(mu_);
    queue_.post(std::move(task));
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
  TaskHandle handle;
  {
    qv::MutexLock lock(mu_);
    if (delay < Duration{}) delay = Duration{};
    handle = queue_.schedule(continuous_ + delay, interval, std::move(task));
  }
  cv_.notify_all();
  return handle;
}

WallTime ManualExecutor::wallNow() const {
  qv::MutexLock lock(mu_);
  return wall_;
}

ContinuousTime ManualExecutor::continuousNow() const {
  qv::MutexLock lock(mu_);
  return continuous_;
}

bool ManualExecutor::takeOne(Task& out) {
  qv::MutexLock lock(mu_);
  std::optional<Task> t = queue_.take(continuous_);
  if (!t) return false;
  out = std::move(*t);
  return true;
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
    qv::MutexLock lock(mu_);
    target = continuous_ + d;
  }
  for (;;) {
    runUntilIdle();
    qv::MutexLock lock(mu_);
    // Both clocks move to the next timed task due by the target, or to the target.
    const std::optional<ContinuousTime> due = queue_.nextDue();
    if (!due || *due > target) {
      wall_ += target - continuous_;
      continuous_ = target;
      break;
    }
    if (*due > continuous_) {
      wall_ += *due - continuous_;
      continuous_ = *due;
    }
  }
  runUntilIdle();
}

void ManualExecutor::setWallTime(WallTime t) {
  qv::MutexLock lock(mu_);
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
    qv::UniqueLock lock(mu_);
    const bool woke = cv_.wait_until(lock, deadline, [&]() QV_REQUIRES(mu_) {
      if (queue_.hasPosted()) return true;
      const std::optional<ContinuousTime> due = queue_.nextDue();
      return due && *due <= continuous_;
    });
    if (!woke) return false;
  }
}

size_t ManualExecutor::pendingTimed() const {
  qv::MutexLock lock(mu_);
  return queue_.pendingTimed();
}

}  // namespace qv::app
