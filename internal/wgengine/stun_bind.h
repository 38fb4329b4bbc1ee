// The WireGuard socket shared with STUN and disco: a socket layer that wraps the device's own and
// takes out of its receive stream the answers to this socket's STUN discovery and every disco
// message, answering pings and ending probes, so that the WireGuard port needs no second socket.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/magicsock/disco.h"
#include "internal/magicsock/stun.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"
#include "platform/wireguard/bind.h"

namespace qv::wgengine {

// Interval between the pings of one probe.
inline constexpr Duration kProbeInterval = std::chrono::milliseconds(200);

// A queue of capacity 1 whose offers never block, so a receive thread never waits on a caller
// that already gave up. Poke wakes a waiter without an item (a tick, the context's end).
template <class T>
class oneSlot {
 public:
  // False when the slot already holds an item; the offered one is dropped.
  bool TryOffer(T v) {
    qv::MutexLock lock(mu_);
    if (item_) return false;
    item_ = std::move(v);
    cv_.notify_all();
    return true;
  }
  void Poke() {
    qv::MutexLock lock(mu_);
    ++pokes_;
    cv_.notify_all();
  }
  uint64_t Pokes() {
    qv::MutexLock lock(mu_);
    return pokes_;
  }
  // Waits until an item is there (and takes it) or a poke after seen; seen moves on.
  std::optional<T> Wait(uint64_t& seen) {
    qv::UniqueLock lock(mu_);
    cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return item_.has_value() || pokes_ != seen; });
    seen = pokes_;
    return std::exchange(item_, std::nullopt);
  }

 private:
  qv::Mutex mu_;
  qv::CondVar cv_;
  std::optional<T> item_ QV_GUARDED_BY(mu_);
  uint64_t pokes_ QV_GUARDED_BY(mu_) = 0;
};

struct stunWait {
  magicsock::TxID tx{};
  oneSlot<net::AddrPort> ch;
};

struct endpointProbeWait {
  net::AddrPort target;
  oneSlot<bool> ch;
};

// The endpoint a STUN server text names: an address with a port as it is, else the host's first
// IPv4 address (else its first address) from the system resolver, bounded by ctx.
Result<net::AddrPort> resolveSTUNEndpoint(const Context& ctx, std::string_view server);

class stunBind final : public wireguard::Bind {
 public:
  explicit stunBind(std::unique_ptr<wireguard::Bind> base);

  Result<wireguard::BindOpenResult> Open(uint16_t port) override;
  Error Close() override { return base_->Close(); }
  Error SetMark(uint32_t mark) override { return base_->SetMark(mark); }
  Error Send(std::span<const ByteView> bufs, const wireguard::Endpoint& ep) override {
    return base_->Send(bufs, ep);
  }
  Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override {
    return base_->ParseEndpoint(text);
  }
  size_t BatchSize() const override { return base_->BatchSize(); }

  // The public endpoint a STUN server sees for this socket: one Binding request, never repeated;
  // bounded only by ctx. One discovery at a time; a second caller waits for the first.
  Result<net::AddrPort> Discover(const Context& ctx, std::string_view server);
  // Succeeds once target itself answers a disco ping sent from this socket: the ping leaves at
  // once and again every 200 ms on ctx's clock until then or until ctx ends.
  Error Probe(const Context& ctx, const net::AddrPort& target);

  // What the receive path does with each datagram: give it to WireGuard, or take it out.
  wireguard::ReceiveFunc wrapReceive(wireguard::ReceiveFunc fn);

 private:
  // True when the datagram was taken out of the stream; w is the discovery pending when its
  // batch arrived, if any.
  bool consume(ByteView msg, const wireguard::Endpoint& src, stunWait* w);

  std::unique_ptr<wireguard::Bind> base_;
  qv::Mutex discoverMu_;  // held for the whole of one discovery
  qv::Mutex mu_;
  std::shared_ptr<stunWait> wait_ QV_GUARDED_BY(mu_);
  std::map<magicsock::DiscoTxID, std::shared_ptr<endpointProbeWait>> probes_ QV_GUARDED_BY(mu_);
  // Mirrors wait_ != nullptr, so ordinary datagrams pass without taking mu_.
  std::atomic<bool> stunPending_{false};
};

std::shared_ptr<stunBind> newSTUNBind(std::unique_ptr<wireguard::Bind> base);

}  // namespace qv::wgengine
