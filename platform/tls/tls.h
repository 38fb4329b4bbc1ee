// TLS over our streams: a client and a server that are net::Conn values over another Conn (TCP,
// a unix socket, a camouflage layer), built on OpenSSL 3.0 in a private library context with
// our provider of X25519MLKEM768.
//
// A connection may be read on one thread while another writes; Close from any thread wakes
// both. The OpenSSL state is touched only under a short lock, never held while blocking on the
// underlying stream.
#pragma once

#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/tls/config.h"

namespace qv::tls {

// What a handshake settled on.
struct ConnectionState {
  std::string version;      // "TLSv1.3"
  std::string cipher;       // "TLS_AES_128_GCM_SHA256"
  std::string group;        // "X25519MLKEM768"
  std::string alpn;         // the chosen application protocol, or ""
  std::string server_name;  // the name indication sent (client) or received (server), or ""
  bool ech_accepted = false;
  // ErrEchUnsupported() when the client was handed an ECH configuration list, else ok.
  Error ech_error;
};

class TlsConn : public net::Conn {
 public:
  virtual const ConnectionState& State() const = 0;
  // Sends a TLS 1.3 KeyUpdate that also asks the peer to update its sending keys (for
  // long-lived connections). A peer's request is answered with our next write.
  virtual Error UpdateKeys() = 0;
};

// Reusable client settings; may serve many connections from many threads.
class ClientContext {
 public:
  struct Impl;
  explicit ClientContext(std::unique_ptr<Impl> impl);
  ~ClientContext();
  const ClientConfig& config() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

Result<std::shared_ptr<const ClientContext>> NewClientContext(const ClientConfig& config);

// Runs a client handshake over raw, bounded by ctx. The returned connection owns raw; on
// failure raw is closed. Errors read "tls: ..." and name the cause: a key exchange the server
// refused, a certificate that does not match the name, the pin or the clock, a stream that
// ended during the handshake.
Result<std::unique_ptr<TlsConn>> Client(const Context& ctx, std::unique_ptr<net::Conn> raw,
                                        const ClientContext& settings);
// The same with settings made for this one connection (loading the system roots each time:
// callers that connect often keep a ClientContext).
Result<std::unique_ptr<TlsConn>> Client(const Context& ctx, std::unique_ptr<net::Conn> raw,
                                        const ClientConfig& config);

// Reusable server settings.
class ServerContext {
 public:
  struct Impl;
  explicit ServerContext(std::unique_ptr<Impl> impl);
  ~ServerContext();
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

Result<std::shared_ptr<const ServerContext>> NewServerContext(const ServerConfig& config);

// Runs a server handshake over raw (TLS 1.3; our own peer for tests of the callers).
Result<std::unique_ptr<TlsConn>> Server(const Context& ctx, std::unique_ptr<net::Conn> raw,
                                        const ServerContext& settings);

}  // namespace qv::tls
