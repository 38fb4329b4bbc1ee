/*
 * Layers TLS under the WebSocket transport. Client starts from the post-quantum TLS configuration,
 * adds ECH configs fetched for server_name_ unless noECH_ is set, then runs the masking WebSocket
 * client held in ws_. Server builds a TLS context from the stored PEMs on each call and runs an
 * unmasked WebSocket server over it.
 */
#include "internal/transport/wss.h"

#include <atomic>

#include "internal/pqcrypto/tls_config.h"

namespace qv::transport {
namespace {
// This stack cannot send ECH; say so once per process rather than on every dial.
std::atomic<bool> g_ech_warned{false};
}  // namespace

// A null logger is replaced by the discard logger, so the warning below needs no null check.
WSSCamo::WSSCamo(std::string server_name, std::shared_ptr<log::Logger> logger, EchLookup lookup)
    : server_name_(server_name),
      logger_(logger ? std::move(logger) : log::Logger::Discard()),
      lookup_(std::move(lookup)),
      ws_(server_name, true) {}

// A nameless instance with the discard logger; only cert_pem_ and key_pem_ matter to Server.
std::unique_ptr<WSSCamo> WSSCamo::NewServer(std::string cert_pem, std::string key_pem) {
  auto t = std::make_unique<WSSCamo>("", nullptr);
  t->cert_pem_ = std::move(cert_pem);
  t->key_pem_ = std::move(key_pem);
  return t;
}

Result<std::unique_ptr<net::Conn>> WSSCamo::Client(const Context& ctx,
                                                   std::unique_ptr<net::Conn> conn) const {
  tls::ClientConfig cfg = pqcrypto::TLSConfig();
  cfg.server_name = server_name_;
  cfg.roots = roots_;
  if (!noECH_) {
    cfg.ech_config_list = fetchECHConfigList(ctx, server_name_, lookup_);
    // exchange returns the previous value, so only the first dial in the process that finds a
    // config the stack cannot use logs, whichever instance makes it.
    if (!cfg.ech_config_list.empty() && !tls::EchSupported() && !g_ech_warned.exchange(true)) {
      logger_->Warn(
          "transport: ECH configuration found but this TLS stack cannot use it; connecting "
          "without ECH");
    }
  }
  auto tls_conn = tls::Client(ctx, std::move(conn), cfg);
  if (!tls_conn.ok()) return Wrap(tls_conn.error(), "wss: tls client handshake");
  return ws_.Client(ctx, std::move(*tls_conn));
}

Result<std::unique_ptr<net::Conn>> WSSCamo::Server(const Context& ctx,
                                                   std::unique_ptr<net::Conn> conn) const {
  tls::ServerConfig cfg;
  cfg.cert_chain_pem = cert_pem_;
  cfg.key_pem = key_pem_;
  auto settings = tls::NewServerContext(cfg);
  if (!settings.ok()) {
    (void)conn->Close();
    return Wrap(settings.error(), "wss: server");
  }
  auto tls_conn = tls::Server(ctx, std::move(conn), **settings);
  if (!tls_conn.ok()) return Wrap(tls_conn.error(), "wss: server handshake");
  return WSCamo("", false).Server(ctx, std::move(*tls_conn));
}

std::unique_ptr<WSSCamo> NewWSSCamoClient(std::string_view server_name,
                                          std::shared_ptr<log::Logger> logger) {
  return std::make_unique<WSSCamo>(std::string(server_name), std::move(logger));
}

}  // namespace qv::transport
