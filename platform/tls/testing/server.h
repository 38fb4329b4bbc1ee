// A TLS 1.3 server on loopback for tests of the callers: accepts TCP connections, runs our
// server handshake on each and hands the connection to a handler on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/net/listener.h"
#include "platform/tls/tls.h"

namespace qv::tls::testing {

class TestServer {
 public:
  using Handler = std::function<void(TlsConn& conn)>;

  // Listens on 127.0.0.1 with a free port.
  static Result<std::unique_ptr<TestServer>> Start(const ServerConfig& config, Handler handler);
  ~TestServer();  // stops accepting, closes every connection and joins the threads

  // "127.0.0.1:<port>".
  std::string Addr() const { return listener_->Addr(); }
  // Handshake failures seen so far, oldest first.
  std::vector<Error> HandshakeErrors() const;

 private:
  TestServer(std::shared_ptr<const ServerContext> ctx, std::unique_ptr<net::Listener> listener,
             Handler handler);
  void AcceptLoop();
  void Serve(std::unique_ptr<net::Conn> raw);

  std::shared_ptr<const ServerContext> ctx_;
  std::unique_ptr<net::Listener> listener_;
  Handler handler_;
  CancelContext cancel_;
  std::thread accept_thread_;

  mutable qv::Mutex mu_;  // guards the members below
  std::vector<std::thread> conn_threads_;
  std::vector<TlsConn*> open_;  // connections being served, closed at shutdown
  std::vector<Error> handshake_errors_;
};

}  // namespace qv::tls::testing
