// A stream listener (TCP or unix socket).
#pragma once

#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace qv::net {

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; Error::Closed() once Close was called (also when blocked in
  // another thread), or the context's error.
  virtual Result<std::unique_ptr<Conn>> Accept(const Context& ctx) = 0;
  // Stops listening; idempotent.
  virtual Error Close() = 0;
  // "127.0.0.1:43121", "[::1]:80", or the socket path.
  virtual std::string Addr() const = 0;
};

}  // namespace qv::net
