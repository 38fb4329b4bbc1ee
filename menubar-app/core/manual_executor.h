// A main executor for tests: nothing runs until the test says so, and both clocks are virtual.
// Posts may come from other threads (a real HTTP worker); the test's thread runs everything.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "menubar-app/core/executor.h"
#include "menubar-app/core/task_queue.h"
#include "platform/base/mutex.h"

namespace qv::app {

class ManualExecutor final : public MainExecutor {
 public:
  // Wall time starts at 2026-01-01T00:00:00Z unless told otherwise.
  ManualExecutor();
  explicit ManualExecutor(WallTime wall_start);

  void post(Task task) override;
  TaskHandle postAfter(Duration delay, Task task) override;
  TaskHandle repeatEvery(Duration interval, Task task) override;
  WallTime wallNow() const override;
  ContinuousTime continuousNow() const override;

  // Runs the posted tasks and the timed ones already due, and whatever they post, until none is
  // left; returns how many ran.
  size_t runUntilIdle();
  // Moves both clocks forward by d, running each timed task at its due time, in order.
  void advance(Duration d);
  // Sets the wall clock alone, as when the user changes the date; continuous time stays.
  void setWallTime(WallTime t);
  // Runs tasks as they arrive, waiting in real time up to limit, until cond holds (checked after
  // every task). For tests whose completions come from a real worker thread.
  bool runUntil(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Timed tasks not yet run nor cancelled.
  size_t pendingTimed() const;

 private:
  TaskHandle schedule(Duration delay, Duration interval, Task task);
  // Takes one runnable task (posted first, then timed ones due by now); false when none.
  bool takeOne(Task& out);

  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  TaskQueue queue_;
  WallTime wall_;
  ContinuousTime continuous_;
};

}  // namespace qv::app
