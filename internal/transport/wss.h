// "wss": TLS 1.3 with the hybrid key exchange (with Encrypted Client Hello when the server
// publishes a configuration and the TLS stack can use it), then "wscamo" inside.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/transport/ech.h"
#include "internal/transport/transport.h"
#include "internal/transport/wscamo.h"
#include "platform/log/logger.h"
#include "platform/tls/tls.h"

namespace qv::transport {

class WSSCamo final : public Transport {
 public:
  WSSCamo(std::string server_name, std::shared_ptr<log::Logger> logger, EchLookup lookup = {});
  // Server side (tests): TLS with this certificate chain and key, then the WebSocket server.
  static std::unique_ptr<WSSCamo> NewServer(std::string cert_pem, std::string key_pem);

  Result<std::unique_ptr<net::Conn>> Client(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;
  std::string Name() const override { return "wss"; }
  Result<std::unique_ptr<net::Conn>> Server(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;

  // Trust anchors instead of the system roots (tests, pinned deployments).
  void SetRoots(std::shared_ptr<const tls::TrustAnchors> roots) { roots_ = std::move(roots); }

 private:
  std::string server_name_;
  std::shared_ptr<const tls::TrustAnchors> roots_;
  std::shared_ptr<log::Logger> logger_;
  EchLookup lookup_;
  WSCamo ws_;
  bool noECH_ = false;
  std::string cert_pem_;
  std::string key_pem_;
};

std::unique_ptr<WSSCamo> NewWSSCamoClient(std::string_view server_name,
                                          std::shared_ptr<log::Logger> logger);

}  // namespace qv::transport
