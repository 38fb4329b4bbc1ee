#include "internal/daemon/dns_switch.h"

#include "platform/net/ip.h"

namespace qv::daemon {

std::string normalizeResolver(std::string_view s) {
  if (net::SplitHostPort(s).ok()) return std::string(s);
  if (s.find(':') == std::string_view::npos) return std::string(s) + ":53";
  return "[" + std::string(s) + "]:53";
}

}  // namespace qv::daemon
