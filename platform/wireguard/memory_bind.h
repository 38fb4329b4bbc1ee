// An in-process socket layer: binds made by one MemoryNetwork reach each other by port on a
// made-up address, so devices can talk without the kernel. For tests and benchmarks.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "platform/base/mutex.h"
#include "platform/wireguard/bind.h"

namespace qv::wireguard {

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  static std::shared_ptr<MemoryNetwork> New() {
    return std::shared_ptr<MemoryNetwork>(new MemoryNetwork());
  }

  // A bind whose sockets appear at addr (IPv4) on the port it opens.
  std::shared_ptr<Bind> NewBind(net::IPAddr addr);

  // Called for every datagram before delivery; returning false drops it. For tests that lose,
  // watch or reroute packets.
  using Filter =
      std::function<bool(const net::AddrPort& from, const net::AddrPort& to, ByteView payload)>;
  void SetFilter(Filter f);

  // Delivers a datagram as if sent from `from`; false when nothing listens at `to`.
  bool Deliver(const net::AddrPort& from, const net::AddrPort& to, ByteView payload);

  struct Queue;

 private:
  MemoryNetwork() = default;
  friend class MemoryBind;
  qv::Mutex mu_;
  std::map<net::AddrPort, std::shared_ptr<Queue>> listeners_;
  Filter filter_;
  uint16_t next_port_ = 40000;
};

// Hands a bind of a MemoryNetwork to an owner that takes a bind of its own (an engine), while the
// network keeps its share.
class SharedBind final : public Bind {
 public:
  explicit SharedBind(std::shared_ptr<Bind> b) : b_(std::move(b)) {}
  Result<BindOpenResult> Open(uint16_t port) override { return b_->Open(port); }
  Error Close() override { return b_->Close(); }
  Error SetMark(uint32_t mark) override { return b_->SetMark(mark); }
  Error Send(std::span<const ByteView> bufs, const Endpoint& ep) override {
    return b_->Send(bufs, ep);
  }
  Result<Endpoint> ParseEndpoint(std::string_view text) override { return b_->ParseEndpoint(text); }
  size_t BatchSize() const override { return b_->BatchSize(); }

 private:
  std::shared_ptr<Bind> b_;
};

}  // namespace qv::wireguard
