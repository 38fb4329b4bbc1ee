#include "platform/net/netfd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qv::net {

AddrPort SockName(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return AddrPort();
  return AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::unique_ptr<NetFd>> NetFd::Make(UniqueFd fd) {
  if (!fd.valid()) return Error::FromErrno(EBADF, "netfd");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0) return Error::FromErrno(errno, "fcntl");
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error::FromErrno(errno, "fcntl");
  }
  UniqueFd wake[2];
  for (auto& w : wake) {
    w.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!w.valid()) return Error::FromErrno(errno, "eventfd");
  }
  std::unique_ptr<NetFd> n(new NetFd(fd.Release()));
  n->dirs_[kRead].wake_fd = wake[0].Release();
  n->dirs_[kWrite].wake_fd = wake[1].Release();
  return n;
}

NetFd::~NetFd() { Close(); }

bool NetFd::Enter() {
  uint32_t prev = state_.fetch_add(1, std::memory_order_acq_rel);
  if (prev & kClosedBit) {
    Leave();
    return false;
  }
  return true;
}

void NetFd::Leave() {
  uint32_t prev = state_.fetch_sub(1, std::memory_order_acq_rel);
  // The last user after Close closes the descriptors. A failed Enter after that also passes
  // through here, hence the flag: the numbers may belong to someone else by then.
  if (prev == (kClosedBit | 1) && !released_.exchange(true, std::memory_order_acq_rel)) {
    ::close(fd_);
    for (auto& d : dirs_) ::close(d.wake_fd);
  }
}

void NetFd::Close() {
  // Hold a use so the descriptors stay open while waking the waiters.
  uint32_t prev = state_.fetch_add(1, std::memory_order_acq_rel);
  if ((prev & kClosedBit) == 0) {
    state_.fetch_or(kClosedBit, std::memory_order_acq_rel);
    Kick(kRead);
    Kick(kWrite);
  }
  Leave();
}

void NetFd::Kick(Dir d) {
  uint64_t one = 1;
  ssize_t r = ::write(dirs_[d].wake_fd, &one, sizeof one);
  (void)r;  // EAGAIN only when the counter is already huge, i.e. already readable
}

void NetFd::SetDeadline(Dir d, Time t) {
  dirs_[d].deadline_ns.store(t.time_since_epoch().count());
  if (Enter()) {
    Kick(d);  // a blocked operation recomputes its timeout
    Leave();
  }
}

Error NetFd::Check(Dir d, const Context& ctx) const {
  if (closed()) return Error::Closed();
  if (ctx.Done()) return ctx.Err();
  int64_t dl = dirs_[d].deadline_ns.load(std::memory_order_relaxed);
  if (dl != 0 && RealClock().Now().time_since_epoch().count() >= dl) return Error::Timeout();
  return Error();
}

Error NetFd::Wait(Dir d, const Context& ctx, Context::Registration& reg, bool& registered,
                  bool* ready) {
  Direction& dir = dirs_[d];
  if (!registered) {
    // Have the context's end wake the poll below.
    registered = true;
    reg = ctx.AfterFunc([this, d] { Kick(d); });
  }
  struct pollfd p[2] = {{fd_, static_cast<short>(d == kRead ? POLLIN : POLLOUT), 0},
                        {dir.wake_fd, POLLIN, 0}};
  struct timespec ts;
  struct timespec* tsp = nullptr;
  int64_t dl = dir.deadline_ns.load(std::memory_order_relaxed);
  if (dl != 0) {
    int64_t left = dl - RealClock().Now().time_since_epoch().count();
    if (left < 0) left = 0;
    ts.tv_sec = left / 1000000000;
    ts.tv_nsec = left % 1000000000;
    tsp = &ts;
  }
  int r = ::ppoll(p, 2, tsp, nullptr);
  if (r < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
  if (ready != nullptr) *ready = r > 0 && p[0].revents != 0;
  if (r > 0 && (p[1].revents & POLLIN)) {
    uint64_t v;
    ssize_t n = ::read(dir.wake_fd, &v, sizeof v);
    (void)n;
  }
  return Error();
}

Error NetFd::WaitReady(Dir d, const Context& ctx) {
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
    bool ready = false;
    QV_RETURN_IF_ERROR(Wait(d, ctx, reg, registered, &ready));
    if (ready) return Error();
  }
}

}  // namespace qv::net
