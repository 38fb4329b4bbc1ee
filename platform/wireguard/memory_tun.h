// An in-process tunnel: packets the device writes are collected, packets injected are read by
// the device. For tests and benchmarks.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "platform/base/clock.h"
#include "platform/wireguard/tun.h"

namespace qv::wireguard {

class MemoryTun final : public Tun {
 public:
  explicit MemoryTun(std::string name = "mem0", uint32_t mtu = kDefaultMtu);

  // A handle to the same queues that stays valid after the device took the tunnel.
  class Handle {
   public:
    Handle() = default;
    // Queues a packet for the device to read (as if the system sent it into the tunnel).
    void Inject(ByteView packet);
    // Queues packets at once, so the device reads them as one burst (or with later ones).
    void InjectBurst(std::span<const Bytes> packets);
    // Waits (in real time, bounded) for a packet the device wrote.
    std::optional<Bytes> NextWritten(std::chrono::milliseconds limit);
    size_t WrittenCount() const;
    // Makes the device's next n reads fail (as a tunnel with a passing fault would), each at once.
    void FailReads(int n);
    int ReadsStillToFail() const;

   private:
    friend class MemoryTun;
    explicit Handle(std::shared_ptr<void> s) : s_(std::move(s)) {}
    std::shared_ptr<void> s_;
  };
  Handle handle() const { return Handle(state_); }

  Result<size_t> Read(std::span<const MutableByteView> bufs, std::span<size_t> sizes) override;
  Error Write(std::span<const ByteView> packets) override;
  std::string Name() const override { return name_; }
  uint32_t Mtu() const override { return mtu_; }
  size_t BatchSize() const override { return 16; }
  Error Close() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string name_;
  uint32_t mtu_;
};

}  // namespace qv::wireguard
