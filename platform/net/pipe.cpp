#include "platform/net/pipe.h"

#include <algorithm>
#include <cstring>

#include "platform/base/mutex.h"

namespace qv::net {
namespace {

// State shared by both ends. Direction i carries bytes written by end i to end 1 - i.
struct PipeState {
  qv::Mutex mu;
  qv::CondVar cv;

  struct Direction {
    const uint8_t* data = nullptr;  // the pending Write's unread bytes
    size_t len = 0;
    bool writer_busy = false;   // a Write owns this direction
    bool write_closed = false;  // the writing end closed or called CloseWrite
  };
  Direction dir[2] QV_GUARDED_BY(mu);
  bool closed[2] QV_GUARDED_BY(mu) = {false, false};
  Time read_deadline[2] QV_GUARDED_BY(mu) = {kNoDeadline, kNoDeadline};
  Time write_deadline[2] QV_GUARDED_BY(mu) = {kNoDeadline, kNoDeadline};
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, int me) : s_(std::move(s)), me_(me) {}
  ~PipeEnd() override { (void)Close(); }

  Result<size_t> Read(const Context& ctx, MutableByteView buf) override {
    auto reg = ctx.AfterFunc([this] { Wake(); });
    qv::UniqueLock lock(s_->mu);
    auto& d = s_->dir[1 - me_];
    for (;;) {
      if (s_->closed[me_]) return Error::Closed();
      if (ctx.Done()) return ctx.Err();
      const Time dl = s_->read_deadline[me_];
      if (dl != kNoDeadline && RealClock().Now() >= dl) return Error::Timeout();
      if (buf.empty()) return size_t{0};
      if (d.len > 0) {
        size_t n = std::min(d.len, buf.size());
        std::memcpy(buf.data(), d.data, n);
        d.data += n;
        d.len -= n;
        s_->cv.notify_all();
        return n;
      }
      if (d.write_closed) return Error::Eof();
      WaitLocked(lock, dl);
    }
  }

  Error Write(const Context& ctx, ByteView data) override {
    auto reg = ctx.AfterFunc([this] { Wake(); });
    qv::UniqueLock lock(s_->mu);
    auto& d = s_->dir[me_];
    bool mine = false;
    auto fail = [&](Error e) QV_REQUIRES(s_->mu) {
      if (mine) {
        d.data = nullptr;
        d.len = 0;
        d.writer_busy = false;
        s_->cv.notify_all();
      }
      return e;
    };
    for (;;) {
      // Data the peer took in full counts as written even when it closes right after.
      if (mine && d.len == 0) {
        d.data = nullptr;
        d.writer_busy = false;
        s_->cv.notify_all();
        return Error();
      }
      if (s_->closed[me_]) return fail(Error::Closed());
      if (d.write_closed || s_->closed[1 - me_]) return fail(Error::FromErrno(EPIPE, "write"));
      if (ctx.Done()) return fail(ctx.Err());
      const Time dl = s_->write_deadline[me_];
      if (dl != kNoDeadline && RealClock().Now() >= dl) return fail(Error::Timeout());
      if (!mine && !d.writer_busy) {
        if (data.empty()) return Error();
        mine = true;
        d.writer_busy = true;
        d.data = data.data();
        d.len = data.size();
        s_->cv.notify_all();
      }
      WaitLocked(lock, dl);
    }
  }

  Error Close() override {
    qv::MutexLock lock(s_->mu);
    if (s_->closed[me_]) return Error();
    s_->closed[me_] = true;
    s_->dir[me_].write_closed = true;
    s_->cv.notify_all();
    return Error();
  }

  Error CloseWrite() override {
    qv::MutexLock lock(s_->mu);
    if (s_->closed[me_]) return Error::Closed();
    s_->dir[me_].write_closed = true;
    s_->cv.notify_all();
    return Error();
  }

  Error SetReadDeadline(Time t) override {
    qv::MutexLock lock(s_->mu);
    if (s_->closed[me_]) return Error::Closed();
    s_->read_deadline[me_] = t;
    s_->cv.notify_all();
    return Error();
  }

  Error SetWriteDeadline(Time t) override {
    qv::MutexLock lock(s_->mu);
    if (s_->closed[me_]) return Error::Closed();
    s_->write_deadline[me_] = t;
    s_->cv.notify_all();
    return Error();
  }

  std::string LocalAddr() const override { return "pipe"; }
  std::string RemoteAddr() const override { return "pipe"; }

 private:
  void Wake() {
    qv::MutexLock lock(s_->mu);
    s_->cv.notify_all();
  }

  void WaitLocked(qv::UniqueLock& lock, Time deadline) {
    if (deadline == kNoDeadline) {
      s_->cv.wait(lock);
    } else {
      s_->cv.wait_until(lock, deadline);
    }
  }

  std::shared_ptr<PipeState> s_;
  int me_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace qv::net
