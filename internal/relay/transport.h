// The camouflage layer a relay or coordinator connection may be wrapped in. The camouflage
// package implements it; a null transport means the plain TCP stream.
#pragma once

#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace qv::relay {

class Transport {
 public:
  virtual ~Transport() = default;
  // Takes over a freshly dialled connection and runs the disguise's handshake. On success the
  // returned connection owns raw; on failure raw has been closed.
  virtual Result<std::unique_ptr<net::Conn>> Client(const Context& ctx,
                                                    std::unique_ptr<net::Conn> raw) const = 0;
  // Labels failed handshakes ("plain", "obfs", ...).
  virtual std::string Name() const = 0;
};

}  // namespace qv::relay
