#include "platform/base/context.h"

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"

namespace qv {

struct Context::Impl : std::enable_shared_from_this<Context::Impl> {
  Clock* clock = nullptr;
  std::shared_ptr<Impl> parent;
  Registration parent_reg;  // our callback on the parent; stopped when we go away
  std::optional<Time> deadline;
  std::unique_ptr<Timer> timer;

  mutable qv::Mutex mu;
  mutable qv::CondVar cv;
  bool done QV_GUARDED_BY(mu) = false;
  Error err QV_GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks QV_GUARDED_BY(mu);
  uint64_t next_id QV_GUARDED_BY(mu) = 1;
  bool firing QV_GUARDED_BY(mu) = false;
  std::thread::id firing_thread QV_GUARDED_BY(mu);

  ~Impl() {
    if (timer) timer->Stop();
  }

  void Cancel(Error e) {
    std::map<uint64_t, std::function<void()>> run;
    {
      qv::MutexLock lock(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      run.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    run.clear();
    {
      qv::MutexLock lock(mu);
      firing = false;
    }
    cv.notify_all();
    if (timer) timer->Stop();
    parent_reg.Stop();
  }

  // Returns 0 when already done: the caller then runs fn itself.
  uint64_t Register(std::function<void()>& fn) {
    qv::MutexLock lock(mu);
    if (done) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  bool Unregister(uint64_t id) {
    std::function<void()> drop;
    qv::UniqueLock lock(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
      drop = std::move(it->second);
      callbacks.erase(it);
      return true;
    }
    if (firing && firing_thread != std::this_thread::get_id()) {
      cv.wait(lock, [&]() QV_REQUIRES(mu) { return !firing; });
    }
    return false;
  }
};

Context::Registration::Registration(Registration&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Stop(); }

bool Context::Registration::Stop() {
  uint64_t id = std::exchange(id_, 0);
  if (id == 0) return false;
  auto owner = owner_.lock();
  owner_.reset();
  return owner ? owner->Unregister(id) : false;
}

namespace {
std::shared_ptr<Context::Impl> NewRoot(Clock& clock) {
  auto impl = std::make_shared<Context::Impl>();
  impl->clock = &clock;
  return impl;
}
}  // namespace

struct ContextAccess {
  static const std::shared_ptr<Context::Impl>& impl(const Context& c) { return c.impl_; }
  static Context Make(std::shared_ptr<Context::Impl> impl) { return Context(std::move(impl)); }
};

Context::Context() : impl_(NewRoot(RealClock())) {}

bool Context::Done() const {
  qv::MutexLock lock(impl_->mu);
  return impl_->done;
}

Error Context::Err() const {
  qv::MutexLock lock(impl_->mu);
  return impl_->err;
}

std::optional<Time> Context::Deadline() const { return impl_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!impl_->deadline) return std::nullopt;
  return *impl_->deadline - impl_->clock->Now();
}

Clock& Context::clock() const { return *impl_->clock; }

void Context::Wait() const {
  qv::UniqueLock lock(impl_->mu);
  impl_->cv.wait(lock, [&]() QV_REQUIRES(impl_->mu) { return impl_->done; });
}

Context::Registration Context::AfterFunc(std::function<void()> fn) const {
  uint64_t id = impl_->Register(fn);
  if (id == 0) {
    fn();
    return Registration();
  }
  return Registration(impl_, id);
}

Context Background() { return Context(); }

Context Background(Clock& clock) { return ContextAccess::Make(NewRoot(clock)); }

namespace {

CancelContext NewChild(const Context& parent, std::optional<Time> deadline) {
  const auto& p = ContextAccess::impl(parent);
  auto child = std::make_shared<Context::Impl>();
  child->clock = p->clock;
  child->parent = p;
  child->deadline = p->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;

  std::weak_ptr<Context::Impl> weak = child;
  // Runs once the parent is done, when its error no longer changes.
  child->parent_reg = parent.AfterFunc([weak, p = p.get()]() QV_NO_THREAD_SAFETY_ANALYSIS {
    if (auto c = weak.lock()) c->Cancel(p->err);
  });
  if (deadline && *deadline == *child->deadline) {
    Duration left = *deadline - child->clock->Now();
    if (left <= Duration::zero()) {
      child->Cancel(Error::DeadlineExceeded());
    } else {
      child->timer = child->clock->AfterFunc(left, [weak] {
        if (auto c = weak.lock()) c->Cancel(Error::DeadlineExceeded());
      });
    }
  }
  CancelFunc cancel = [child] { child->Cancel(Error::Canceled()); };
  return CancelContext{ContextAccess::Make(child), std::move(cancel)};
}

}  // namespace

CancelContext WithCancel(const Context& parent) { return NewChild(parent, std::nullopt); }

CancelContext WithDeadline(const Context& parent, Time deadline) {
  return NewChild(parent, deadline);
}

CancelContext WithTimeout(const Context& parent, Duration timeout) {
  return NewChild(parent, parent.clock().Now() + timeout);
}

}  // namespace qv
