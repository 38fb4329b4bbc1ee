#include "platform/base/clock.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "platform/base/context.h"
#include "platform/base/mutex.h"

namespace qv {
// Named, not anonymous: FakeClock::State, which has external linkage, holds these.
namespace clock_internal {

// One scheduled call. Its own mutex guards the state, so Stop never needs the queue's lock.
struct TimerEntry {
  enum class State { kPending, kRunning, kDone, kStopped };
  std::function<void()> fn;
  qv::Mutex mu;
  qv::CondVar cv;
  State state = State::kPending;
  std::thread::id runner;

  // Runs fn unless stopped; called without any queue lock held.
  void Fire() {
    {
      qv::MutexLock lock(mu);
      if (state != State::kPending) return;
      state = State::kRunning;
      runner = std::this_thread::get_id();
    }
    fn();
    std::function<void()> drop;
    {
      qv::MutexLock lock(mu);
      state = State::kDone;
      drop = std::move(fn);  // release captures outside the lock
    }
    cv.notify_all();
  }

  bool Pending() {
    qv::MutexLock lock(mu);
    return state == State::kPending;
  }
};

}  // namespace clock_internal

namespace {

using clock_internal::TimerEntry;

class TimerHandle final : public Timer {
 public:
  explicit TimerHandle(std::shared_ptr<TimerEntry> e) : e_(std::move(e)) {}
  bool Stop() override {
    std::function<void()> drop;
    qv::UniqueLock lock(e_->mu);
    switch (e_->state) {
      case TimerEntry::State::kPending:
        e_->state = TimerEntry::State::kStopped;
        drop = std::move(e_->fn);
        return true;
      case TimerEntry::State::kRunning:
        if (e_->runner != std::this_thread::get_id()) {
          e_->cv.wait(
              lock, [&]() QV_REQUIRES(e_->mu) { return e_->state != TimerEntry::State::kRunning; });
        }
        return false;
      default:
        return false;
    }
  }

 private:
  std::shared_ptr<TimerEntry> e_;
};

// The real clock's timers run on one thread that lives as long as the process.
class RealClockImpl final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<TimerEntry>();
    e->fn = std::move(fn);
    auto due = std::chrono::steady_clock::now() + d;
    bool earliest;
    {
      qv::MutexLock lock(mu_);
      if (!thread_started_) {
        thread_started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
      queue_.emplace(due, e);
      earliest = due < wake_at_;
    }
    // Only a timer due before the one the timer thread waits for changes that wait, so that
    // thousands of time-outs set at once do not wake it thousands of times.
    if (earliest) cv_.notify_one();
    return std::make_unique<Handle>(std::move(e), *this, due);
  }

 private:
  using Queue = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<TimerEntry>>;

  // A stopped timer leaves the queue at once: time-outs are mostly stopped long before they
  // fall due, and thousands set in a burst would otherwise stay queued, each making every
  // later one slower to place, until they did.
  class Handle final : public Timer {
   public:
    Handle(std::shared_ptr<TimerEntry> e, RealClockImpl& clock,
           std::chrono::steady_clock::time_point due)
        : entry_(e.get()), timer_(std::move(e)), clock_(clock), due_(due) {}
    bool Stop() override {
      if (!timer_.Stop()) return false;
      clock_.Unqueue(due_, entry_);
      return true;
    }

   private:
    const TimerEntry* entry_;  // held by timer_
    TimerHandle timer_;
    RealClockImpl& clock_;
    const std::chrono::steady_clock::time_point due_;
  };

  void Unqueue(std::chrono::steady_clock::time_point due, const TimerEntry* e) {
    qv::MutexLock lock(mu_);
    auto [from, to] = queue_.equal_range(due);
    for (auto it = from; it != to; ++it) {
      if (it->second.get() == e) {
        queue_.erase(it);
        return;
      }
    }
  }

  void Loop() {
    qv::UniqueLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_at_ = std::chrono::steady_clock::time_point::max();
        cv_.wait(lock);
        wake_at_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      auto it = queue_.begin();
      if (it->first > std::chrono::steady_clock::now()) {
        // A copy: the entry may be stopped, and its node freed, while the thread waits.
        const auto due = it->first;
        wake_at_ = due;
        cv_.wait_until(lock, due);
        wake_at_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      auto e = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      e->Fire();
      e.reset();
      lock.lock();
    }
  }

  qv::Mutex mu_;
  qv::CondVar cv_;
  bool thread_started_ = false;
  Queue queue_;
  // When the timer thread wakes of itself; the earliest time while it is not waiting, since it
  // looks at the queue before it waits again.
  std::chrono::steady_clock::time_point wake_at_ = std::chrono::steady_clock::time_point::min();
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: its detached timer thread may run until the process exits.
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

Error Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return ctx.Err();
  if (d <= Duration::zero()) return Error();
  struct Waiter {
    qv::Mutex mu;
    qv::CondVar cv;
    bool woke = false;
    bool fired = false;
  };
  auto w = std::make_shared<Waiter>();
  auto timer = AfterFunc(d, [w] {
    {
      qv::MutexLock lock(w->mu);
      w->fired = w->woke = true;
    }
    w->cv.notify_all();
  });
  auto reg = ctx.AfterFunc([w] {
    {
      qv::MutexLock lock(w->mu);
      w->woke = true;
    }
    w->cv.notify_all();
  });
  bool fired;
  {
    qv::UniqueLock lock(w->mu);
    w->cv.wait(lock, [&]() QV_REQUIRES(w->mu) { return w->woke; });
    fired = w->fired;
  }
  timer->Stop();
  reg.Stop();
  return fired ? Error() : ctx.Err();
}

struct FakeClock::State {
  mutable qv::Mutex mu;
  qv::CondVar changed;
  Time now;
  uint64_t seq = 0;
  // Ordered by due time, then by creation, so equal due times fire in the order they were set.
  std::map<std::pair<Time, uint64_t>, std::shared_ptr<TimerEntry>> queue;

  size_t PendingLocked() const {
    size_t n = 0;
    for (const auto& [k, e] : queue) n += e->Pending() ? 1 : 0;
    return n;
  }
};

FakeClock::FakeClock() : FakeClock(Time(std::chrono::seconds(1767225600))) {}

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) { state_->now = start; }

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  qv::MutexLock lock(state_->mu);
  return state_->now;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<TimerEntry>();
  e->fn = std::move(fn);
  auto handle = std::make_unique<TimerHandle>(e);
  if (d <= Duration::zero()) {
    e->Fire();
    return handle;
  }
  {
    qv::MutexLock lock(state_->mu);
    state_->queue.emplace(std::make_pair(state_->now + d, state_->seq++), e);
  }
  state_->changed.notify_all();
  return handle;
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    qv::MutexLock lock(state_->mu);
    target = state_->now + d;
  }
  for (;;) {
    std::shared_ptr<TimerEntry> e;
    {
      qv::MutexLock lock(state_->mu);
      auto it = state_->queue.begin();
      if (it == state_->queue.end() || it->first.first > target) {
        state_->now = target;
        break;
      }
      if (it->first.first > state_->now) state_->now = it->first.first;
      e = std::move(it->second);
      state_->queue.erase(it);
    }
    e->Fire();  // may set new timers, which this loop picks up when they fall due
  }
  state_->changed.notify_all();
}

size_t FakeClock::PendingTimers() const {
  qv::MutexLock lock(state_->mu);
  return state_->PendingLocked();
}

std::vector<Duration> FakeClock::PendingDelays() const {
  qv::MutexLock lock(state_->mu);
  std::vector<Duration> out;
  for (const auto& [k, e] : state_->queue) {
    if (e->Pending()) out.push_back(k.first - state_->now);
  }
  return out;
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_limit) {
  auto until = std::chrono::steady_clock::now() + real_limit;
  qv::UniqueLock lock(state_->mu);
  while (state_->PendingLocked() < n) {
    // Stopped timers do not notify, so poll in short steps as well.
    if (state_->changed.wait_for(lock, std::chrono::milliseconds(5)) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      return state_->PendingLocked() >= n;
    }
  }
  return true;
}

}  // namespace qv
