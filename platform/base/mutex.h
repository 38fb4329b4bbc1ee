// Locks the compiler checks. A member declared QV_GUARDED_BY(mu_) may only be touched while mu_
// is held, a function declared QV_REQUIRES(mu_) only called with it held; clang's
// -Wthread-safety (`make lint`) reports every place that breaks either rule. Other compilers see
// plain std::mutex wrappers.
//
//   qv::Mutex mu_;
//   int hits_ QV_GUARDED_BY(mu_) = 0;
//   void bumpLocked() QV_REQUIRES(mu_) { ++hits_; }
//   void bump() { qv::MutexLock lock(mu_); bumpLocked(); }
//
// A lambda is a function of its own to the analysis: one that runs under a lock its caller holds
// says so with QV_REQUIRES after its parameter list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QV_ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QV_RELEASE_SHARED(...) QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QV_RELEASE_GENERIC(...) QV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QV_REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qv {

class CondVar;

class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the lock is held where it cannot see it (a callback documented to run
  // under it); checks nothing at run time.
  void AssertHeld() const QV_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Many readers or one writer.
class QV_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }
  void lock_shared() QV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() QV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class QV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() QV_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class QV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) QV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() QV_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a Mutex for its scope, may let it go and take it again meanwhile, and is what a CondVar
// waits with.
class QV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) QV_ACQUIRE(mu) : mu_(&mu), held_(true) { mu_->lock(); }
  // Takes the lock only when it is free; owns_lock() says whether it did. The analysis treats
  // the lock as not held.
  UniqueLock(Mutex& mu, std::try_to_lock_t) QV_NO_THREAD_SAFETY_ANALYSIS : mu_(&mu),
                                                                           held_(mu.try_lock()) {}
  ~UniqueLock() QV_RELEASE() {
    if (held_) mu_->unlock();
  }
  // For helpers that hand a held lock to their caller; the analysis does not follow the move.
  UniqueLock(UniqueLock&& other) noexcept
      : mu_(other.mu_), held_(std::exchange(other.held_, false)) {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() QV_ACQUIRE() {
    mu_->lock();
    held_ = true;
  }
  void unlock() QV_RELEASE() {
    held_ = false;
    mu_->unlock();
  }
  bool owns_lock() const { return held_; }

 private:
  friend class CondVar;
  Mutex* mu_;
  bool held_;
};

// A condition variable over a Mutex, with the waits of std::condition_variable. A predicate runs
// with the lock held; a lambda that reads guarded members says QV_REQUIRES of the lock.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(UniqueLock& lock) {
    std::unique_lock<std::mutex> native(lock.mu_->mu_, std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  // The predicate's own lambda carries the lock requirement; its call here is not analysed.
  template <typename Pred>
  void wait(UniqueLock& lock, Pred pred) QV_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) wait(lock);
  }

  template <typename C, typename D>
  std::cv_status wait_until(UniqueLock& lock, const std::chrono::time_point<C, D>& deadline) {
    std::unique_lock<std::mutex> native(lock.mu_->mu_, std::adopt_lock);
    std::cv_status status = cv_.wait_until(native, deadline);
    native.release();
    return status;
  }
  template <typename C, typename D, typename Pred>
  bool wait_until(UniqueLock& lock, const std::chrono::time_point<C, D>& deadline,
                  Pred pred) QV_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  template <typename R, typename P>
  std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<R, P>& d) {
    return wait_until(lock, std::chrono::steady_clock::now() + d);
  }
  template <typename R, typename P, typename Pred>
  bool wait_for(UniqueLock& lock, const std::chrono::duration<R, P>& d,
                Pred pred) QV_NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(lock, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace qv
