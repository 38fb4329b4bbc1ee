/*
 * Builds the client TLS settings that require the hybrid key exchange. TLSDialer opens a TCP
 * connection and runs a TLS client handshake over it, naming the dialled host. HTTPTransport gives
 * HTTP client options whose every connection goes through TLSDialer with those settings.
 */
#include "internal/pqcrypto/tls_config.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/net/ip.h"
#include "platform/net/tcp.h"
#include "platform/tls/tls.h"

namespace qv::pqcrypto {

tls::ClientConfig TLSConfig() {
  tls::ClientConfig c;
  c.key_exchange = tls::KeyExchange::kHybridOnly;
  // Null roots mean the system trust store; tests replace it with a test CA.
  c.roots = nullptr;
  return c;
}

http::Dialer TLSDialer(tls::ClientConfig config) {
  return [config = std::move(config)](
             const Context& ctx, std::string_view,
             std::string_view host_port) -> Result<std::unique_ptr<net::Conn>> {
    QV_ASSIGN_OR_RETURN(auto host_and_port, net::SplitHostPort(host_port));
    QV_ASSIGN_OR_RETURN(std::unique_ptr<net::Conn> raw, net::DialTCP(ctx, host_port));
    // Each dial copies the captured config, so the server name set for one host never carries into
    // another connection.
    tls::ClientConfig c = config;
    c.server_name = host_and_port.first;
    QV_ASSIGN_OR_RETURN(std::unique_ptr<tls::TlsConn> conn, tls::Client(ctx, std::move(raw), c));
    return std::unique_ptr<net::Conn>(std::move(conn));
  };
}

http::ClientOptions HTTPTransport() {
  http::ClientOptions o;
  o.dialer = TLSDialer(TLSConfig());
  return o;
}

}  // namespace qv::pqcrypto
