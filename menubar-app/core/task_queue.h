// The queue behind an executor that runs its own loop: posted tasks first, in order, then timed
// ones by due time. Not thread-safe: the executor holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "menubar-app/core/executor.h"

namespace qv::app {

class TaskQueue {
 public:
  void post(Task task) { posted_.push_back(std::move(task)); }

  // interval nonzero: a repetition, first due at due.
  TaskHandle schedule(ContinuousTime due, Duration interval, Task task) {
    TaskHandle handle(std::make_shared<std::atomic<bool>>(false));
    timed_.emplace(Key{due, seq_++},
                   Timed{std::make_shared<Task>(std::move(task)), handle, interval});
    return handle;
  }

  // The next task to run at now: a posted one, else a timed one due by now.
  std::optional<Task> take(ContinuousTime now) {
    if (!posted_.empty()) {
      Task t = std::move(posted_.front());
      posted_.pop_front();
      return t;
    }
    dropCancelled();
    if (timed_.empty() || timed_.begin()->first.first > now) return std::nullopt;
    auto node = timed_.extract(timed_.begin());
    Timed& t = node.mapped();
    // A repetition is rescheduled before it runs, so the run may cancel it; a late run does not
    // pile up, the next is due one interval after it.
    if (t.interval > Duration{}) {
      timed_.emplace(Key{now + t.interval, seq_++}, Timed{t.task, t.handle, t.interval});
    }
    return Task([task = t.task, h = t.handle] {
      if (!h.cancelled()) (*task)();
    });
  }

  bool hasPosted() const { return !posted_.empty(); }
  // When the earliest timed task not cancelled is due.
  std::optional<ContinuousTime> nextDue() {
    dropCancelled();
    if (timed_.empty()) return std::nullopt;
    return timed_.begin()->first.first;
  }
  // Timed tasks not yet run nor cancelled.
  size_t pendingTimed() const {
    size_t n = 0;
    for (const auto& [key, t] : timed_) n += t.handle.cancelled() ? 0 : 1;
    return n;
  }

 private:
  struct Timed {
    std::shared_ptr<Task> task;
    TaskHandle handle;
    Duration interval{};
  };
  using Key = std::pair<ContinuousTime, uint64_t>;

  void dropCancelled() {
    while (!timed_.empty() && timed_.begin()->second.handle.cancelled())
      timed_.erase(timed_.begin());
  }

  std::deque<Task> posted_;
  std::map<Key, Timed> timed_;
  uint64_t seq_ = 0;
};

}  // namespace qv::app
