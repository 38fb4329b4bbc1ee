// The coordination-server address and the client that speaks to it: plain, or camouflaged
// behind a transport that dials a front door.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/control/client.h"
#include "internal/transport/transport.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace qv::daemon {

struct Config;

// The parts of a coordinator URL the daemon uses.
struct coordURL {
  std::string scheme;  // lower-cased
  std::string host;    // without brackets; may be empty
  std::string port;    // as written; empty when absent
};

// One parse for every caller, so the checks, the allow list and the server name agree.
std::optional<coordURL> parseCoordURL(std::string_view url);

struct frontDoor {
  std::string dial;         // the address the TCP connection goes to
  std::string server_name;  // the name the transport presents
};

// The server name is the URL's host (the whole text when it has none), replaced by the front
// door's host when that is a name rather than an IP literal. The front door is dialled as
// written; without one, the server name on port 443.
frontDoor coordFrontDoor(std::string_view coord_url, std::string_view front_door);

// "wss": TLS (system roots) around the WebSocket camouflage; "wscamo": the WebSocket
// camouflage alone; any other name through transport::New with the server name's bytes.
std::shared_ptr<const transport::Transport> coordTransport(std::string_view name,
                                                           std::string_view server_name,
                                                           std::shared_ptr<log::Logger> logger);

// The plain client without a coordinator transport, else the camouflaged one; the client logs to
// the configuration's logger and reads proof times from its clock.
Result<std::unique_ptr<control::Client>> newCoordClient(const Config& cfg);

}  // namespace qv::daemon
