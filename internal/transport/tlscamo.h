// "tlscamo": the stream inside TLS 1.3 with the hybrid key exchange only, optionally pinned to a
// certificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/transport/transport.h"
#include "platform/tls/tls.h"

namespace qv::transport {

class TLSCamo final : public Transport {
 public:
  // Client side: verifies against pin_pem's certificates when given, else the system roots.
  TLSCamo(std::string server_name, std::string_view pin_pem);
  // Server side (tests): serves with this certificate chain and key.
  static std::unique_ptr<TLSCamo> NewServer(std::string cert_pem, std::string key_pem);

  Result<std::unique_ptr<net::Conn>> Client(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;
  std::string Name() const override { return "tlscamo"; }
  Result<std::unique_ptr<net::Conn>> Server(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;
  const std::string& CertPEM() const { return cert_pem_; }
  bool pinned() const { return pinned_; }

 private:
  TLSCamo() = default;

  std::string server_name_;
  std::shared_ptr<const tls::TrustAnchors> roots_;
  bool pinned_ = false;
  Error pin_err_;
  std::string cert_pem_;
  std::string key_pem_;
};

std::unique_ptr<TLSCamo> NewTLSCamoClient(std::string_view server_name, std::string_view pin_pem);

}  // namespace qv::transport
