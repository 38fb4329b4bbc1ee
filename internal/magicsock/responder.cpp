#include "internal/magicsock/responder.h"

#include <array>

#include "internal/magicsock/disco.h"
#include "internal/magicsock/reflexive.h"

namespace qv::magicsock {

DiscoResponder::DiscoResponder(std::unique_ptr<net::UDPConn> conn) : conn_(std::move(conn)) {}

DiscoResponder::~DiscoResponder() {
  Context::Registration w;
  {
    qv::MutexLock lock(mu_);
    w = std::move(watcher_);
  }
  // Waits for a close already running on the cancelling thread before the socket goes away.
  w.Stop();
}

Error DiscoResponder::Serve(const Context& ctx) {
  {
    // Registered outside the lock: a context that already ended runs the close right here.
    auto w = ctx.AfterFunc([this] { (void)conn_->Close(); });
    qv::MutexLock lock(mu_);
    watcher_ = std::move(w);
  }
  std::array<uint8_t, kDiscoReadBuffer> buf;
  for (;;) {
    // Not bounded by ctx itself: its end closes the socket, so the loop ends with the close
    // error as it does after Close.
    auto got = conn_->ReadFrom(Background(), buf);
    if (!got.ok()) return got.error();
    DecodedDisco d = DecodeDisco(ByteView(buf.data(), got->n));
    if (!d.ok || !d.is_ping) continue;
    (void)conn_->WriteTo(Background(), EncodeDiscoPong(d.tx), got->from);
  }
}

net::AddrPort DiscoResponder::LocalAddr() const { return conn_->LocalAddr(); }

Error DiscoResponder::Close() { return conn_->Close(); }

Result<std::unique_ptr<DiscoResponder>> ListenDisco(std::string_view addr) {
  QV_ASSIGN_OR_RETURN(auto hp, net::SplitHostPort(addr));
  const std::string& host = hp.first;
  std::unique_ptr<net::UDPConn> conn;
  if (host.empty() || host == "localhost" || net::ParseAddr(host).ok()) {
    QV_ASSIGN_OR_RETURN(conn, net::ListenUDP(addr));
  } else {
    QV_ASSIGN_OR_RETURN(net::AddrPort at, resolveUDPAddr(Background(), addr));
    QV_ASSIGN_OR_RETURN(conn, net::ListenUDPAddr(at));
  }
  return NewDiscoResponder(std::move(conn));
}

std::unique_ptr<DiscoResponder> NewDiscoResponder(std::unique_ptr<net::UDPConn> conn) {
  return std::make_unique<DiscoResponder>(std::move(conn));
}

}  // namespace qv::magicsock
