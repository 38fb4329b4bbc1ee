// One relay as text: "host:port|transport|parameter|admission", later fields optional.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/transport/transport.h"
#include "platform/base/bytes.h"
#include "platform/log/logger.h"

namespace qv::daemon {

struct relaySpec {
  std::string address;  // host:port, as written
  std::unique_ptr<transport::Transport> transport;
  Bytes admission;  // the fourth field's bytes; empty when missing
};

// "wss" gets TLS (system roots) around the WebSocket camouflage for the third field's name and
// logs to logger; every other name goes to transport::New with the third field's bytes, so an
// unknown or missing name is plain.
relaySpec parseRelaySpec(std::string_view spec, std::shared_ptr<log::Logger> logger);

}  // namespace qv::daemon
