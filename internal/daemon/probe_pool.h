// A fixed set of worker threads for path probes: however many peers and candidates a map lists,
// probing never uses more threads than this.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

class probePool {
 public:
  // Workers start as jobs arrive, up to max_workers.
  explicit probePool(size_t max_workers);
  // Ends every probe's context, drops queued jobs and joins the workers.
  ~probePool();
  probePool(const probePool&) = delete;
  probePool& operator=(const probePool&) = delete;

  // Queues job; never blocks. Jobs run in the order they were queued.
  void Submit(std::function<void()> job);
  // Queues every job in order under one hold of the lock: a refresh of thousands of peers
  // queues as many probes, and one wake-up per job would have the workers fight the submitter.
  void Submit(std::vector<std::function<void()>> jobs);
  // Ends when the pool stops; every probe's context also ends with it.
  const Context& stopContext() const { return stop_.ctx; }
  // Worker threads started so far.
  size_t threads() const;
  // Nothing queued and no worker in a job.
  bool Idle() const;

 private:
  void work();

  const size_t max_;
  const CancelContext stop_ = WithCancel(Background());
  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  std::deque<std::function<void()>> queue_ QV_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ QV_GUARDED_BY(mu_);
  size_t idle_ QV_GUARDED_BY(mu_) = 0;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
};

}  // namespace qv::daemon
