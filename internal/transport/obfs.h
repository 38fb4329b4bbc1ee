// "obfs": a random nonce in clear, then the stream XORed with ChaCha20 keystreams derived from a
// shared secret and the nonce, with random padding after the nonce. It hides content, not
// sizes, and carries no integrity protection.
#pragma once

#include <array>
#include <string_view>

#include "internal/transport/transport.h"

namespace qv::transport {

// Key-derivation labels; the server side uses the same bytes.
inline constexpr std::string_view kObfsClientToServerLabel = "qv-obfs-c2s-key-v1";
inline constexpr std::string_view kObfsServerToClientLabel = "qv-obfs-s2c-key-v1";
static_assert(kObfsClientToServerLabel.size() == 18 && kObfsServerToClientLabel.size() == 18);

inline constexpr size_t kObfsNonceSize = 16;

struct ObfsKeys {
  std::array<uint8_t, 32> client_to_server;
  std::array<uint8_t, 32> server_to_client;
};

class Obfs final : public Transport {
 public:
  explicit Obfs(Bytes secret) : secret_(std::move(secret)) {}

  Result<std::unique_ptr<net::Conn>> Client(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;
  std::string Name() const override { return "obfs"; }
  // Reads the nonce and the client's padding, then wraps conn with the directions swapped.
  Result<std::unique_ptr<net::Conn>> Server(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;

  // SHA-256(label || secret || nonce) for each direction.
  ObfsKeys deriveKeys(ByteView nonce) const;

 private:
  Bytes secret_;
};

std::unique_ptr<Obfs> NewObfs(ByteView secret);

}  // namespace qv::transport
