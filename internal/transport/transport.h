// Camouflage transports: each takes a freshly dialled connection and returns one that carries the
// same byte stream under a disguise. Chosen by name with one text parameter.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace qv::transport {

class Transport {
 public:
  virtual ~Transport() = default;

  // Performs the transport's client handshake on conn and returns the connection to use, whose
  // Close also closes conn. On failure conn has been closed and the error is returned as the
  // transport made it; callers report it under Name().
  virtual Result<std::unique_ptr<net::Conn>> Client(const Context& ctx,
                                                    std::unique_ptr<net::Conn> conn) const = 0;
  virtual std::string Name() const = 0;
  // The server side; the daemon never uses it, tests and test servers do.
  virtual Result<std::unique_ptr<net::Conn>> Server(const Context& ctx,
                                                    std::unique_ptr<net::Conn> conn) const = 0;
};

// "plain": the connection unchanged.
class Plain final : public Transport {
 public:
  Result<std::unique_ptr<net::Conn>> Client(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;
  std::string Name() const override { return "plain"; }
  Result<std::unique_ptr<net::Conn>> Server(const Context& ctx,
                                            std::unique_ptr<net::Conn> conn) const override;
};

// The transport for a name and its parameter: "obfs" (parameter = shared secret), "wscamo"
// (parameter = server name), "tlscamo" (parameter = server name, no pin); every other name,
// "plain" and "" included, gives Plain. "wss" is built by its callers.
std::unique_ptr<Transport> New(std::string_view name, ByteView parameter);

}  // namespace qv::transport
