#include "internal/magicsock/relay_bridge.h"

#include <cerrno>
#include <system_error>

namespace qv::magicsock {
namespace {

// What a connected socket reports on its next read after WireGuard's port answered with ICMP
// (closed for a moment while the device restarts). The socket is still good.
bool isICMPError(const Error& e) {
  return e.IsErrno(ECONNREFUSED) || e.IsErrno(EHOSTUNREACH) || e.IsErrno(ENETUNREACH);
}

const net::AddrPort kLoopbackAnyPort(net::IPAddr::From4({127, 0, 0, 1}), 0);

}  // namespace

RelayBridge::RelayBridge(const Context& ctx, std::shared_ptr<relay::Client> rc,
                         net::AddrPort wg_addr, std::shared_ptr<log::Logger> logger,
                         RelayDisconnectFunc on_disconnect)
    : ctx_(ctx),
      rc_(std::move(rc)),
      wg_addr_(std::move(wg_addr)),
      log_(logger ? std::move(logger) : log::Logger::Stderr()),
      on_disconnect_(std::move(on_disconnect)) {}

RelayBridge::~RelayBridge() {
  // The last reference may be the receive thread's own, dropped as it ends (the disconnect
  // callback let go of the caller's): that thread cannot be joined from itself.
  if (receive_.joinable()) {
    if (receive_.get_id() == std::this_thread::get_id()) {
      receive_.detach();
    } else {
      receive_.join();
    }
  }
}

std::shared_ptr<RelayBridge> NewRelayBridge(const Context& ctx, std::shared_ptr<relay::Client> rc,
                                            net::AddrPort wg_addr,
                                            std::shared_ptr<log::Logger> logger,
                                            RelayDisconnectFunc on_disconnect) {
  std::shared_ptr<RelayBridge> b(new RelayBridge(ctx, std::move(rc), std::move(wg_addr),
                                                 std::move(logger), std::move(on_disconnect)));
  b->receive_ = std::thread(&RelayBridge::receiveLoop, b);
  return b;
}

void RelayBridge::receiveLoop(std::shared_ptr<RelayBridge> self) {
  // Returns when the connection fails or is closed, or when ctx ends (the client then closes
  // itself); which of them it was matters only through ctx below.
  Error e = self->rc_->Receive(
      self->ctx_,
      [b = self.get()](ByteView packet, const types::Key& from) { b->inject(from, packet); });
  (void)e;
  if (self->ctx_.Done() || !self->on_disconnect_) return;
  self->on_disconnect_(self);
}

void RelayBridge::Allow(const types::Key& peer) {
  qv::MutexLock lock(mu_);
  allowed_.insert(peer);
}

Result<net::AddrPort> RelayBridge::Endpoint(const types::Key& peer) {
  qv::MutexLock lock(mu_);
  allowed_.insert(peer);
  QV_ASSIGN_OR_RETURN(std::shared_ptr<peerBridge> pb, ensurePeerLocked(peer));
  return pb->local;
}

void RelayBridge::RetainPeers(const std::vector<types::Key>& keys) {
  const std::unordered_set<types::Key> keep(keys.begin(), keys.end());
  qv::MutexLock lock(mu_);
  std::erase_if(allowed_, [&](const types::Key& k) { return !keep.contains(k); });
  // Closing only marks the socket closed and wakes its forwarder, which ends on its own.
  std::erase_if(peers_, [&](const auto& entry) {
    if (keep.contains(entry.first)) return false;
    (void)entry.second->conn->Close();
    return true;
  });
}

void RelayBridge::Close() {
  qv::MutexLock lock(mu_);
  closed_ = true;
  for (auto& [key, pb] : peers_) (void)pb->conn->Close();
  peers_.clear();
}

Result<std::shared_ptr<RelayBridge::peerBridge>> RelayBridge::ensurePeerLocked(
    const types::Key& peer) {
  if (closed_) return Error::Closed();
  if (auto it = peers_.find(peer); it != peers_.end()) return it->second;
  // Connected to WireGuard's port: datagrams from any other sender never reach the relay.
  QV_ASSIGN_OR_RETURN(std::unique_ptr<net::UDPConn> conn,
                      net::DialUDPFrom(kLoopbackAnyPort, wg_addr_));
  auto pb = std::make_shared<peerBridge>();
  pb->peer = peer;
  pb->local = conn->LocalAddr();
  pb->conn = std::move(conn);
  try {
    std::thread(&RelayBridge::forwardLoop, shared_from_this(), pb).detach();
  } catch (const std::system_error& e) {
    return Error::New(StrCat("relaybridge: start forwarder: ", e.what()));
  }
  peers_.emplace(peer, pb);
  return pb;
}

void RelayBridge::inject(const types::Key& from, ByteView packet) {
  std::shared_ptr<peerBridge> pb;
  {
    qv::UniqueLock lock(mu_);
    if (auto it = peers_.find(from); it != peers_.end()) {
      pb = it->second;
    } else if (!allowed_.contains(from)) {
      lock.unlock();
      log_->Debug("relaybridge: drop packet from unexpected peer", {{"peer", from.ShortString()}});
      return;
    } else {
      auto made = ensurePeerLocked(from);
      if (!made.ok()) return;
      pb = std::move(*made);
    }
  }
  // WireGuard sees the packet come from the peer's loopback endpoint.
  if (Error e = pb->conn->Write(ctx_, packet); !e.ok()) {
    log_->Debug("relaybridge: inject failed", {{"peer", from.ShortString()}, log::Err(e)});
  }
}

void RelayBridge::forwardLoop(std::shared_ptr<RelayBridge> self, std::shared_ptr<peerBridge> pb) {
  // Left unwritten: only the pages that datagrams reach become resident, not 64 KiB per peer.
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kRelayBridgeReadBuffer);
  const MutableByteView view(buf.get(), kRelayBridgeReadBuffer);
  for (;;) {
    auto n = pb->conn->Read(self->ctx_, view);
    if (!n.ok()) {
      // Closed, the context ended, or something a retry would not mend; only an ICMP answer
      // to an earlier datagram leaves the socket usable.
      if (isICMPError(n.error())) continue;
      return;
    }
    if (self->ctx_.Done()) return;
    // Send frames the datagram into its own buffer before it returns, so the receive buffer is
    // handed over as it is.
    if (Error e = self->rc_->Send(view.first(*n), pb->peer); !e.ok()) {
      self->log_->Debug("relaybridge: send failed",
                        {{"peer", pb->peer.ShortString()}, log::Err(e)});
    }
  }
}

}  // namespace qv::magicsock
