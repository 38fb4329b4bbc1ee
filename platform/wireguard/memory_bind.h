// An in-process socket layer: binds made by one MemoryNetwork reach each other by port on a
// made-up address, so devices can talk without the kernel. For tests and benchmarks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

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
  std::mutex mu_;
  std::map<net::AddrPort, std::shared_ptr<Queue>> listeners_;
  Filter filter_;
  uint16_t next_port_ = 40000;
};

}  // namespace qv::wireguard
