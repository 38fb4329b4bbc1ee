// The main executor on Qt's event loop: tasks run on the thread of the loop, in the order they
// were posted; the continuous clock counts through system sleep.
#pragma once

#include <QObject>

#include "menubar-app/core/executor.h"

namespace qv::app::qt {

class QtExecutor final : public MainExecutor {
 public:
  // Made on the thread that runs the application's event loop; its tasks run there. Tasks
  // still waiting when it is destroyed (on that thread) do not run.
  QtExecutor();
  ~QtExecutor() override;
  QtExecutor(const QtExecutor&) = delete;
  QtExecutor& operator=(const QtExecutor&) = delete;

  void post(Task task) override;
  TaskHandle postAfter(Duration delay, Task task) override;
  TaskHandle repeatEvery(Duration interval, Task task) override;
  WallTime wallNow() const override;
  // CLOCK_BOOTTIME, as a steady-clock time.
  ContinuousTime continuousNow() const override;

 private:
  void arm(Duration delay, TaskHandle handle, Task task);

  QObject* context_;
};

}  // namespace qv::app::qt
