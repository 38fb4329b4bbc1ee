/*
 * Wraps a dialled connection in TLS, either as a client built from a server name and an optional
 * PEM pin, or as a server built from a certificate chain and key. The constructor parses the pin
 * once and keeps either the parsed roots or an error. Client checks that error before any
 * handshake, then starts from pqcrypto::TLSConfig and sets the server name, an empty ALPN list
 * and, when pinned, the pinned roots. Server builds a new server context on every call with
 * hybrid-only key exchange.
 */
#include "internal/transport/tlscamo.h"

#include "internal/pqcrypto/tls_config.h"

namespace qv::transport {

TLSCamo::TLSCamo(std::string server_name, std::string_view pin_pem)
    : server_name_(std::move(server_name)) {
  // An empty pin leaves pinned_ false and roots_ null, so Client keeps whatever roots the base
  // config carries.
  if (pin_pem.empty()) return;
  pinned_ = true;
  auto roots = tls::ParseTrustAnchors(pin_pem);
  if (roots.ok()) {
    roots_ = std::move(*roots);
  } else {
    // pinned_ stays true here, and the stored error makes every later Client call fail, so a pin
    // that does not parse never falls back to other roots.
    pin_err_ = Error::New("tlscamo: supplied certificate pin is not valid PEM");
  }
}

std::unique_ptr<TLSCamo> TLSCamo::NewServer(std::string cert_pem, std::string key_pem) {
  std::unique_ptr<TLSCamo> t(new TLSCamo());
  t->cert_pem_ = std::move(cert_pem);
  t->key_pem_ = std::move(key_pem);
  return t;
}

Result<std::unique_ptr<net::Conn>> TLSCamo::Client(const Context& ctx,
                                                   std::unique_ptr<net::Conn> conn) const {
  if (!pin_err_.ok()) {
    // Refused before a single byte goes out.
    (void)conn->Close();
    return pin_err_;
  }
  tls::ClientConfig cfg = pqcrypto::TLSConfig();
  cfg.server_name = server_name_;
  // Cleared so the handshake offers no application protocol names.
  cfg.alpn.clear();
  if (pinned_) cfg.roots = roots_;
  auto tls_conn = tls::Client(ctx, std::move(conn), cfg);
  if (!tls_conn.ok()) return Wrap(tls_conn.error(), "tlscamo: client handshake");
  return std::unique_ptr<net::Conn>(std::move(*tls_conn));
}

Result<std::unique_ptr<net::Conn>> TLSCamo::Server(const Context& ctx,
                                                   std::unique_ptr<net::Conn> conn) const {
  tls::ServerConfig cfg;
  cfg.cert_chain_pem = cert_pem_;
  cfg.key_pem = key_pem_;
  cfg.key_exchange = tls::KeyExchange::kHybridOnly;
  auto settings = tls::NewServerContext(cfg);
  // On failure conn is closed here, because tls::Server never takes ownership of it.
  if (!settings.ok()) {
    (void)conn->Close();
    return Wrap(settings.error(), "tlscamo: server");
  }
  auto tls_conn = tls::Server(ctx, std::move(conn), **settings);
  if (!tls_conn.ok()) return Wrap(tls_conn.error(), "tlscamo: server handshake");
  return std::unique_ptr<net::Conn>(std::move(*tls_conn));
}

std::unique_ptr<TLSCamo> NewTLSCamoClient(std::string_view server_name, std::string_view pin_pem) {
  return std::make_unique<TLSCamo>(std::string(server_name), pin_pem);
}

}  // namespace qv::transport
