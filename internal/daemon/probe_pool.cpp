#include "internal/daemon/probe_pool.h"

#include <utility>

namespace qv::daemon {

probePool::probePool(size_t max_workers) : max_(max_workers == 0 ? 1 : max_workers) {}

probePool::~probePool() {
  stop_.cancel();
  std::vector<std::thread> workers;
  {
    qv::MutexLock lock(mu_);
    stopping_ = true;
    queue_.clear();
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (std::thread& t : workers) t.join();
}

void probePool::Submit(std::function<void()> job) {
  qv::MutexLock lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size() || workers_.size() >= max_) {
    cv_.notify_one();
    return;
  }
  workers_.emplace_back([this] { work(); });
}

void probePool::Submit(std::vector<std::function<void()>> jobs) {
  if (jobs.empty()) return;
  {
    qv::MutexLock lock(mu_);
    if (stopping_) return;
    for (std::function<void()>& job : jobs) queue_.push_back(std::move(job));
    // As Submit does per job: a new worker for each job no idle one is left for, up to max_.
    for (size_t started = 0; workers_.size() < max_ && queue_.size() > idle_ + started; ++started) {
      workers_.emplace_back([this] { work(); });
    }
  }
  cv_.notify_all();
}

size_t probePool::threads() const {
  qv::MutexLock lock(mu_);
  return workers_.size();
}

bool probePool::Idle() const {
  qv::MutexLock lock(mu_);
  return queue_.empty() && idle_ == workers_.size();
}

void probePool::work() {
  qv::UniqueLock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace qv::daemon
