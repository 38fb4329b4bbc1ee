/*
 * Builds the client for the coordination server from the configuration. Without a coordinator
 * transport it returns the plain client; otherwise it derives a front door (where to dial and
 * which server name to present), picks a camouflage transport by name, and passes both to the
 * camouflaged client. parseCoordURL is also what New uses to validate the coordinator URL.
 */
#include "internal/daemon/coord_client.h"

#include <boost/url/parse.hpp>

#include "internal/daemon/daemon.h"
#include "internal/transport/wscamo.h"
#include "internal/transport/wss.h"
#include "platform/base/ascii.h"
#include "platform/net/ip.h"

namespace qv::daemon {

std::optional<coordURL> parseCoordURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  coordURL out;
  out.scheme = AsciiToLower(u->scheme());
  // host_address() is the host without the brackets of an IPv6 literal.
  out.host = u->host_address();
  if (u->has_port()) out.port = u->port();
  return out;
}

frontDoor coordFrontDoor(std::string_view coord_url, std::string_view front_door) {
  frontDoor out;
  auto u = parseCoordURL(coord_url);
  out.server_name = u && !u->host.empty() ? u->host : std::string(coord_url);
  if (!front_door.empty()) {
    auto hp = net::SplitHostPort(front_door);
    if (hp.ok() && !hp->first.empty() && !net::ParseAddr(hp->first).ok()) {
      out.server_name = hp->first;
    }
    out.dial = std::string(front_door);
    return out;
  }
  // Port 443 is always used here, so a port in the URL such as 8443 does not reach the dial
  // address.
  out.dial = net::JoinHostPort(out.server_name, "443");
  return out;
}

std::shared_ptr<const transport::Transport> coordTransport(std::string_view name,
                                                           std::string_view server_name,
                                                           std::shared_ptr<log::Logger> logger) {
  if (name == "wss") return transport::NewWSSCamoClient(server_name, std::move(logger));
  if (name == "wscamo") return transport::NewWSCamoClient(server_name);
  return transport::New(name, AsBytes(server_name));
}

Result<std::unique_ptr<control::Client>> newCoordClient(const Config& cfg) {
  control::ClientOptions opts;
  opts.clock = cfg.clock;
  opts.logger = cfg.Logger;
  if (cfg.CoordTransport.empty()) return control::NewClient(cfg.CoordURL, cfg.AuthKey, opts);
  frontDoor fd = coordFrontDoor(cfg.CoordURL, cfg.CoordFrontDoor);
  auto camo = coordTransport(cfg.CoordTransport, fd.server_name, cfg.Logger);
  return control::NewCamoClient(cfg.CoordURL, cfg.AuthKey, std::move(camo), std::move(fd.dial),
                                opts);
}

}  // namespace qv::daemon
