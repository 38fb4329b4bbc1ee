// Clocks: the real one and a fake one that tests advance by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/error.h"

namespace qv {

class Context;

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A pending call made by Clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started; returns true when it was prevented. When the call
  // is running on another thread, waits for it to finish first, so whatever the callback uses
  // may be destroyed after Stop returns. Destroying a Timer does not stop it.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time Now() const = 0;
  // Calls fn once, d from now, on a thread of the clock (the real clock's timer thread, or the
  // thread that advances a fake clock). fn must not block for long.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Waits d, or until ctx ends; returns ctx's error when it ended first.
  Error Sleep(const Context& ctx, Duration d);
  Duration Since(Time t) const { return Now() - t; }
};

// The process's real clock (wall time; timers follow the monotonic clock).
Clock& RealClock();

// A clock that stands still until Advance moves it; timers fire inside Advance, in order of
// their due time, on the advancing thread. A timer set for d <= 0 fires inside AfterFunc.
class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;

  Time Now() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer that falls due on the way.
  void Advance(Duration d);
  // Timers set and neither fired nor stopped.
  size_t PendingTimers() const;
  // How far ahead each of those timers is due, soonest first; for tests that check how long
  // a sleeper waits.
  std::vector<Duration> PendingDelays() const;
  // Blocks (in real time, at most real_limit) until at least n timers are pending; for tests
  // that must know a sleeper is waiting before they advance. Returns false on the limit.
  bool WaitForTimers(size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(10));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv
