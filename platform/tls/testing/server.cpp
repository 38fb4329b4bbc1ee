/*
 * Runs a loopback TLS server for tests. Start makes the server context, a listener on a free port
 * and an accept thread. Each accepted connection gets its own thread, which runs the server
 * handshake, records any failure and passes a finished connection to the handler. mu_ guards the
 * thread list, the open connections and the handshake errors that these threads share.
 */
#include "platform/tls/testing/server.h"

#include <algorithm>

#include "platform/net/tcp.h"

namespace qv::tls::testing {

Result<std::unique_ptr<TestServer>> TestServer::Start(const ServerConfig& config, Handler handler) {
  QV_ASSIGN_OR_RETURN(auto ctx, NewServerContext(config));
  QV_ASSIGN_OR_RETURN(auto listener, net::ListenTCP("127.0.0.1:0"));
  std::unique_ptr<TestServer> s(
      new TestServer(std::move(ctx), std::move(listener), std::move(handler)));
  s->accept_thread_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

TestServer::TestServer(std::shared_ptr<const ServerContext> ctx,
                       std::unique_ptr<net::Listener> listener, Handler handler)
    : ctx_(std::move(ctx)),
      listener_(std::move(listener)),
      handler_(std::move(handler)),
      cancel_(WithCancel(Background())) {}

TestServer::~TestServer() {
  // Cancelling first ends a blocked Accept and any handshake in progress. The accept thread is
  // joined before the lock is taken, so no new connection thread can appear.
  cancel_.cancel();
  (void)listener_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    qv::MutexLock lock(mu_);
    for (net::Conn* c : open_) (void)c->Close();
    // The threads are joined outside the lock because each Serve thread takes mu_ before it ends.
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<Error> TestServer::HandshakeErrors() const {
  qv::MutexLock lock(mu_);
  return handshake_errors_;
}

void TestServer::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept(cancel_.ctx);
    if (!conn.ok()) return;
    qv::MutexLock lock(mu_);
    if (cancel_.ctx.Done()) return;
    conn_threads_.emplace_back([this, c = std::move(*conn)]() mutable { Serve(std::move(c)); });
  }
}

void TestServer::Serve(std::unique_ptr<net::Conn> raw) {
  // Shutdown cancels the context, which also ends a handshake in progress.
  auto tls = Server(cancel_.ctx, std::move(raw), *ctx_);
  if (!tls.ok()) {
    qv::MutexLock lock(mu_);
    handshake_errors_.push_back(tls.error());
    return;
  }
  TlsConn* conn = tls->get();
  {
    qv::MutexLock lock(mu_);
    // A handshake that finishes after shutdown began skips the handler, since the destructor may
    // already have closed open_.
    if (cancel_.ctx.Done()) return;
    open_.push_back(conn);
  }
  handler_(*conn);
  {
    qv::MutexLock lock(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), conn), open_.end());
  }
  (void)conn->Close();
}

}  // namespace qv::tls::testing
