// An owned non-blocking socket descriptor whose blocking operations end on Close, on a deadline
// or when their Context ends. The building block of every socket type in this library.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"

namespace qv::net {

// The address a socket is bound to; an invalid AddrPort when the system cannot say.
AddrPort SockName(int fd);

// Owns a file descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A non-blocking descriptor plus one wake-up eventfd per direction. Each operation holds a use
// count while it runs; Close marks the descriptor closed, wakes every waiter, and the last user
// to leave closes the descriptors, so no thread ever polls a closed (or reused) number.
// Operations in one direction are serialised (one reader and one writer at a time).
class NetFd {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes ownership of fd (made non-blocking here if it is not already).
  static Result<std::unique_ptr<NetFd>> Make(UniqueFd fd);
  ~NetFd();
  NetFd(const NetFd&) = delete;
  NetFd& operator=(const NetFd&) = delete;

  // Idempotent; wakes blocked operations, which return Error::Closed().
  void Close();
  bool closed() const { return (state_.load(std::memory_order_acquire) & kClosedBit) != 0; }

  void SetDeadline(Dir d, Time t);
  Time deadline(Dir d) const { return Time(Duration(dirs_[d].deadline_ns.load())); }

  // Runs op(fd) until it succeeds or fails with anything but EAGAIN, waiting for readiness in
  // between. op returns a count >= 0, or -1 with errno set. The syscall is tried first, so
  // ready data costs no poll. Errors: Error::Closed(), the Context's error, Error::Timeout() when
  // the direction's deadline passed, or Error::FromErrno(errno, opname).
  template <typename Op>
  Result<long> Do(Dir d, const Context& ctx, std::string_view opname, Op&& op);

  // Like Do, but only waits until the descriptor is ready (used for connect).
  Error WaitReady(Dir d, const Context& ctx);

  // Runs f(fd) while holding a use, or returns Error::Closed(). For non-blocking calls.
  template <typename F>
  Error With(F&& f);

 private:
  static constexpr uint32_t kClosedBit = 1u << 31;

  struct Direction {
    qv::Mutex serial;  // one operation per direction at a time
    int wake_fd = -1;
    std::atomic<int64_t> deadline_ns{0};
  };

  explicit NetFd(int fd) : fd_(fd) {}
  bool Enter();
  void Leave();
  void Kick(Dir d);
  // Checks closed, ctx and deadline; ok to proceed when it returns an ok Error.
  Error Check(Dir d, const Context& ctx) const;
  // Polls fd for d's readiness together with d's wake fd, bounded by d's deadline; sets ready
  // when the descriptor itself reported an event. The first wait of an operation registers the
  // context's wake-up in reg.
  Error Wait(Dir d, const Context& ctx, Context::Registration& reg, bool& registered,
             bool* ready = nullptr);

  int fd_;
  Direction dirs_[2];
  std::atomic<uint32_t> state_{0};     // kClosedBit | number of users
  std::atomic<bool> released_{false};  // the descriptors were closed
};

template <typename F>
Error NetFd::With(F&& f) {
  if (!Enter()) return Error::Closed();
  Error e = f(fd_);
  Leave();
  return e;
}

template <typename Op>
Result<long> NetFd::Do(Dir d, const Context& ctx, std::string_view opname, Op&& op) {
  if (!Enter()) return Error::Closed();
  struct Leaver {
    NetFd* n;
    ~Leaver() { n->Leave(); }
  } leaver{this};
  qv::MutexLock serial(dirs_[d].serial);
  Context::Registration reg;
  bool registered = false;
  for (;;) {
    QV_RETURN_IF_ERROR(Check(d, ctx));
    long r = op(fd_);
    if (r >= 0) return r;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Error::FromErrno(err, opname);
    QV_RETURN_IF_ERROR(Wait(d, ctx, reg, registered));
  }
}

}  // namespace qv::net
