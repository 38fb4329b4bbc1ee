// A main executor for programs without a toolkit and for tests that need real time: the thread
// that calls run() is the main thread until stop(). Timers use the steady clock, wall time the
// system clock.
#pragma once

#include <thread>

#include "menubar-app/core/executor.h"
#include "menubar-app/core/task_queue.h"
#include "platform/base/mutex.h"

namespace qv::app {

class LoopExecutor final : public MainExecutor {
 public:
  LoopExecutor() = default;
  LoopExecutor(const LoopExecutor&) = delete;
  LoopExecutor& operator=(const LoopExecutor&) = delete;

  void post(Task task) override;
  TaskHandle postAfter(Duration delay, Task task) override;
  TaskHandle repeatEvery(Duration interval, Task task) override;
  WallTime wallNow() const override;
  ContinuousTime continuousNow() const override;

  // Runs posted tasks, and timed ones as they fall due, on the calling thread until stop().
  // Tasks left then stay queued for a later run().
  void run();
  // Makes run() return after the task under way; callable from any thread and from a task. A
  // stop before run() makes the next run() return at once.
  void stop();
  // True on the thread inside run().
  bool onMainThread() const;

 private:
  TaskHandle schedule(Duration delay, Duration interval, Task task);

  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  TaskQueue queue_;
  bool stopped_ = false;
  std::thread::id runner_{};
};

}  // namespace qv::app
