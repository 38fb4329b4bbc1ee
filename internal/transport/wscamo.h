// "wscamo": a WebSocket upgrade (RFC 6455), then the byte stream in binary frames.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/transport/transport.h"

namespace qv::transport {

// The largest frame payload accepted.
inline constexpr uint64_t kWsMaxFrameSize = 1 << 20;
// Size of the buffered reader that reads the upgrade reply.
inline constexpr size_t kWsReaderSize = 4096;

class WSCamo final : public Transport {
 public:
  WSCamo(std::string server_name, bool is_client)
      : server_name_(std::move(server_name)), is_client_(is_client) {}

  Result<std::unique_ptr<net::Conn>> Client(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;
  std::string Name() const override { return "wscamo"; }
  // Answers one upgrade request with 101 and frames the stream unmasked.
  Result<std::unique_ptr<net::Conn>> Server(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;

 private:
  std::string server_name_;
  bool is_client_;
};

std::unique_ptr<WSCamo> NewWSCamoClient(std::string_view server_name);

// base64(SHA-1(key || RFC 6455 GUID)).
std::string computeAccept(std::string_view key);

// One frame as a client (masked) or a server (unmasked) writes it: final binary frame.
Result<Bytes> buildFrame(ByteView payload, bool masked);

}  // namespace qv::transport
