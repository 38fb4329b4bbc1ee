// Threads for the name server's query tasks: started as needed up to a bound and kept for
// later tasks, so a query costs a hand-over instead of a thread start.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"

namespace qv::dns {

class TaskPool {
 public:
  explicit TaskPool(size_t max_threads);
  // Runs every task already handed in, then joins the threads. Must not run on one of them.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Never blocks. While no more tasks are in flight than max_threads (the caller bounds that),
  // each starts at once on a thread of its own, so a slow task delays no other.
  void Submit(std::function<void()> task);

 private:
  void Work();

  const size_t max_threads_;
  qv::Mutex mu_;
  qv::CondVar cv_;
  std::deque<std::function<void()>> queue_ QV_GUARDED_BY(mu_);
  size_t idle_ QV_GUARDED_BY(mu_) = 0;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::dns
