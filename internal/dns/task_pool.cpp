#include "internal/dns/task_pool.h"

namespace qv::dns {

TaskPool::TaskPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    qv::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskPool::Submit(std::function<void()> task) {
  bool wake;
  {
    qv::MutexLock lock(mu_);
    queue_.push_back(std::move(task));
    wake = idle_ > 0;
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  if (wake) cv_.notify_one();
}

void TaskPool::Work() {
  qv::UniqueLock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this]() QV_REQUIRES(mu_) { return !queue_.empty() || stopping_; });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the next one starts
    lock.lock();
  }
}

}  // namespace qv::dns
