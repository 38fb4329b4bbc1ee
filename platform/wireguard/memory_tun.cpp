/*
 * Backs MemoryTun and its Handle with one shared State. Inject and InjectBurst fill inbound for
 * Read, Write fills outbound for NextWritten, and one condition variable wakes waiters on either
 * side. FailReads arms a count of reads that return EIO. Close only sets closed: after it Read and
 * Write return Error::Closed, while Handle calls still work on the queues.
 */
#include "platform/wireguard/memory_tun.h"

#include <cstring>

#include "platform/base/mutex.h"

namespace qv::wireguard {

struct MemoryTun::State {
  mutable qv::Mutex mu;
  qv::CondVar cv;
  std::deque<Bytes> inbound;   // to the device
  std::deque<Bytes> outbound;  // from the device
  // Counts every packet Write accepted; NextWritten taking packets out does not lower it.
  size_t written = 0;
  int fail_reads = 0;
  bool closed = false;
};

MemoryTun::MemoryTun(std::string name, uint32_t mtu)
    : state_(std::make_shared<State>()), name_(std::move(name)), mtu_(mtu) {}

void MemoryTun::Handle::Inject(ByteView packet) {
  // Handle keeps the State as shared_ptr<void>; this cast turns it back into the State that
  // handle() passed in.
  auto* s = static_cast<State*>(s_.get());
  qv::MutexLock lock(s->mu);
  s->inbound.emplace_back(packet.begin(), packet.end());
  s->cv.notify_all();
}

void MemoryTun::Handle::InjectBurst(std::span<const Bytes> packets) {
  auto* s = static_cast<State*>(s_.get());
  qv::MutexLock lock(s->mu);
  for (const Bytes& p : packets) s->inbound.push_back(p);
  s->cv.notify_all();
}

std::optional<Bytes> MemoryTun::Handle::NextWritten(std::chrono::milliseconds limit) {
  auto* s = static_cast<State*>(s_.get());
  qv::UniqueLock lock(s->mu);
  // Returns nullopt if limit passes with nothing written; packets come out in the order Write
  // queued them.
  if (!s->cv.wait_for(lock, limit, [&]() QV_REQUIRES(s->mu) { return !s->outbound.empty(); }))
    return std::nullopt;
  Bytes b = std::move(s->outbound.front());
  s->outbound.pop_front();
  return b;
}

size_t MemoryTun::Handle::WrittenCount() const {
  auto* s = static_cast<State*>(s_.get());
  qv::MutexLock lock(s->mu);
  return s->written;
}

void MemoryTun::Handle::FailReads(int n) {
  auto* s = static_cast<State*>(s_.get());
  qv::MutexLock lock(s->mu);
  s->fail_reads = n;
  s->cv.notify_all();
}

int MemoryTun::Handle::ReadsStillToFail() const {
  auto* s = static_cast<State*>(s_.get());
  qv::MutexLock lock(s->mu);
  return s->fail_reads;
}

Result<size_t> MemoryTun::Read(std::span<const MutableByteView> bufs, std::span<size_t> sizes) {
  qv::UniqueLock lock(state_->mu);
  // A close takes precedence over armed failures, and armed failures take precedence over queued
  // packets.
  state_->cv.wait(
      lock, [&] { return state_->closed || state_->fail_reads > 0 || !state_->inbound.empty(); });
  if (state_->closed) return Error::Closed();
  if (state_->fail_reads > 0) {
    // Each failing read uses up one armed failure and returns no packets, so injected packets wait
    // until the failures run out.
    --state_->fail_reads;
    return Error::FromErrno(EIO);
  }
  size_t n = 0;
  while (n < bufs.size() && n < sizes.size() && !state_->inbound.empty()) {
    Bytes& p = state_->inbound.front();
    // A packet longer than its buffer is cut to the buffer's size and the rest is lost, e.g. 1500
    // bytes into a 1420-byte buffer gives size 1420.
    size_t len = std::min(p.size(), bufs[n].size());
    std::memcpy(bufs[n].data(), p.data(), len);
    sizes[n++] = len;
    state_->inbound.pop_front();
  }
  return n;
}

Error MemoryTun::Write(std::span<const ByteView> packets) {
  qv::MutexLock lock(state_->mu);
  if (state_->closed) return Error::Closed();
  for (ByteView p : packets) {
    state_->outbound.emplace_back(p.begin(), p.end());
    ++state_->written;
  }
  state_->cv.notify_all();
  return Error();
}

Error MemoryTun::Close() {
  qv::MutexLock lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
  return Error();
}

}  // namespace qv::wireguard
