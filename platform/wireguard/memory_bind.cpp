/*
 * Implements the in-memory binds. Each open bind registers a queue in its network's listener map
 * under its address and port. Send passes each datagram to the network's Deliver, which appends it
 * to the destination queue. The receiver closure returned by Open blocks on that queue. Close
 * unregisters the queue and wakes blocked receivers. The bind mutex is taken before the network
 * mutex, and a queue's mutex is only taken with neither of them held.
 */
#include "platform/wireguard/memory_bind.h"

#include <cstring>

namespace qv::wireguard {

// Datagrams waiting at one address; at most this many (later ones are dropped, like a full
// socket buffer).
constexpr size_t kMemoryQueueLimit = 4096;

// Shared by the listener map and the receiver closure, so a receiver blocked in wait keeps the
// queue alive after Close has erased it from the map; closed tells that receiver to stop.
struct MemoryNetwork::Queue {
  qv::Mutex mu;
  qv::CondVar cv;
  std::deque<std::pair<net::AddrPort, Bytes>> items;
  bool closed = false;
};

class MemoryBind final : public Bind {
 public:
  MemoryBind(std::shared_ptr<MemoryNetwork> net, net::IPAddr addr)
      : net_(std::move(net)), addr_(std::move(addr)) {}
  ~MemoryBind() override { (void)Close(); }

  Result<BindOpenResult> Open(uint16_t port) override {
    qv::MutexLock lock(mu_);
    // Close resets queue_, so a closed bind may be opened again.
    if (queue_) return Error::New("wireguard: bind is already open");
    qv::MutexLock nl(net_->mu_);
    // Port 0 takes the first free port from next_port_ upward, e.g. with 40000 and 40001 taken at
    // this address it picks 40002 and leaves next_port_ at 40003; the counter is shared by all
    // addresses of the network.
    if (port == 0) {
      while (net_->listeners_.count(net::AddrPort(addr_, net_->next_port_))) ++net_->next_port_;
      port = net_->next_port_++;
    }
    net::AddrPort local(addr_, port);
    // An explicit port already listened on fails with EADDRINUSE, as a socket bind would.
    if (net_->listeners_.count(local)) {
      return Error::FromErrno(EADDRINUSE, "bind");
    }
    queue_ = std::make_shared<MemoryNetwork::Queue>();
    net_->listeners_[local] = queue_;
    local_ = local;
    BindOpenResult out;
    out.port = port;
    // The closure holds its own copy of the queue pointer rather than this, so it never touches
    // the bind's guarded members.
    auto q = queue_;
    out.receivers.push_back([q](std::span<const MutableByteView> bufs, std::span<size_t> sizes,
                                std::span<Endpoint> eps) -> Result<size_t> {
      qv::UniqueLock lock(q->mu);
      // Once closed, any queued datagrams are abandoned and every wait returns Error::Closed.
      q->cv.wait(lock, [&]() QV_REQUIRES(q->mu) { return q->closed || !q->items.empty(); });
      if (q->closed) return Error::Closed();
      size_t n = 0;
      // Fills at most as many slots as the shortest span allows, taking only what is queued now
      // without waiting again.
      while (n < bufs.size() && n < sizes.size() && n < eps.size() && !q->items.empty()) {
        auto& [from, data] = q->items.front();
        if (data.empty() || data.size() > bufs[n].size()) {
          sizes[n] = 0;  // an empty or oversized datagram: skipped, as the UDP layer does
        } else {
          std::memcpy(bufs[n].data(), data.data(), data.size());
          sizes[n] = data.size();
        }
        // The sender is recorded and the datagram consumed even for a skipped slot.
        eps[n].dst = from;
        q->items.pop_front();
        ++n;
      }
      return n;
    });
    return out;
  }

  Error Close() override {
    std::shared_ptr<MemoryNetwork::Queue> q;
    {
      qv::MutexLock lock(mu_);
      // Moving the pointer out makes a second Close, such as the destructor's, find null and do
      // nothing.
      q = std::move(queue_);
      if (q) {
        qv::MutexLock nl(net_->mu_);
        net_->listeners_.erase(local_);
      }
    }
    // Marked closed after both locks are released; notify_all wakes every receiver blocked on this
    // queue so it returns Error::Closed.
    if (q) {
      qv::MutexLock ql(q->mu);
      q->closed = true;
      q->cv.notify_all();
    }
    return Error();
  }

  Error SetMark(uint32_t) override { return Error(); }

  Error Send(std::span<const ByteView> bufs, const Endpoint& ep) override {
    net::AddrPort from;
    {
      qv::MutexLock lock(mu_);
      if (!queue_) return Error::Closed();
      from = local_;
    }
    // Deliver's result is ignored, so a datagram to an address nobody listens on is dropped
    // silently.
    for (ByteView b : bufs) (void)net_->Deliver(from, ep.dst, b);
    return Error();
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    QV_ASSIGN_OR_RETURN(auto ap, net::ParseAddrPort(text));
    return Endpoint{ap};
  }

  size_t BatchSize() const override { return 32; }

 private:
  std::shared_ptr<MemoryNetwork> net_;
  net::IPAddr addr_;
  qv::Mutex mu_;
  std::shared_ptr<MemoryNetwork::Queue> queue_ QV_GUARDED_BY(mu_);
  net::AddrPort local_ QV_GUARDED_BY(mu_);
};

std::shared_ptr<Bind> MemoryNetwork::NewBind(net::IPAddr addr) {
  return std::make_shared<MemoryBind>(shared_from_this(), std::move(addr));
}

void MemoryNetwork::SetFilter(Filter f) {
  qv::MutexLock lock(mu_);
  filter_ = std::move(f);
}

// Returns true whenever a listener exists, even if the filter, a closed queue or the
// kMemoryQueueLimit cap then drops the datagram; the filter runs with no network lock held, on a
// copy taken under it.
bool MemoryNetwork::Deliver(const net::AddrPort& from, const net::AddrPort& to, ByteView payload) {
  std::shared_ptr<Queue> q;
  Filter filter;
  {
    qv::MutexLock lock(mu_);
    auto it = listeners_.find(to);
    if (it == listeners_.end()) return false;
    q = it->second;
    filter = filter_;
  }
  if (filter && !filter(from, to, payload)) return true;
  qv::MutexLock ql(q->mu);
  if (q->closed || q->items.size() >= kMemoryQueueLimit) return true;
  // The payload is copied because the caller's view need not outlive this call.
  q->items.emplace_back(from, Bytes(payload.begin(), payload.end()));
  q->cv.notify_one();
  return true;
}

}  // namespace qv::wireguard
