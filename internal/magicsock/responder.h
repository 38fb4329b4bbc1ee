// Answering disco pings on a UDP socket of its own.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/net/udp.h"

namespace qv::magicsock {

// Receive buffer for disco messages; longer datagrams are cut to it.
inline constexpr size_t kDiscoReadBuffer = 64;

class DiscoResponder {
 public:
  // Takes the bound socket over.
  explicit DiscoResponder(std::unique_ptr<net::UDPConn> conn);
  ~DiscoResponder();
  DiscoResponder(const DiscoResponder&) = delete;
  DiscoResponder& operator=(const DiscoResponder&) = delete;

  // Answers every disco ping with its pong until the socket fails or is closed, and returns
  // that read error. When ctx ends the socket is closed, which ends the loop.
  Error Serve(const Context& ctx);
  net::AddrPort LocalAddr() const;
  Error Close();

 private:
  std::unique_ptr<net::UDPConn> conn_;
  // Closes the socket when a Serve context ends; dropped (and waited for) with the responder.
  qv::Mutex mu_;
  Context::Registration watcher_;
};

// Binds a UDP socket on addr (":port" is every address, dual-stack; a host name is resolved) and
// wraps it. Resolve and bind errors are returned unchanged.
Result<std::unique_ptr<DiscoResponder>> ListenDisco(std::string_view addr);
std::unique_ptr<DiscoResponder> NewDiscoResponder(std::unique_ptr<net::UDPConn> conn);

}  // namespace qv::magicsock
