// UPnP from a gateway: the SSDP reply's location, the device description and the SOAP reply
// with the external address. Descriptions are cut at the nesting bound, the service chosen is
// one the description holds and whose type is accepted, the external address is a specified
// plain address, and a location is only fetched from a private, link-local or loopback literal.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/magicsock/upnp.h"
#include "platform/base/quote.h"

namespace qv::fuzz::upnp_target {

namespace ms = qv::magicsock;

// The deepest nesting below d.
size_t Depth(const ms::upnpDevice& d) {
  size_t deepest = 0;
  for (const auto& child : d.Devices) deepest = std::max(deepest, 1 + Depth(child));
  return deepest;
}

// Whether d or a device below it holds s.
bool Holds(const ms::upnpDevice& d, const ms::upnpService& s) {
  for (const auto& own : d.Services) {
    if (own.ServiceType == s.ServiceType && own.ControlURL == s.ControlURL) return true;
  }
  for (const auto& child : d.Devices) {
    if (Holds(child, s)) return true;
  }
  return false;
}

}  // namespace qv::fuzz::upnp_target

QV_FUZZ_TARGET(upnp) {
  namespace ms = qv::magicsock;
  using namespace qv::fuzz::upnp_target;
  const std::string_view text = qv::fuzz::Text(input);

  const std::string location = ms::ssdpHeader(text, "LOCATION");
  // Lines end at CRLF, so a lone CR or LF stays in a value; a location that is fetched must not
  // hold one, or it could add lines to the request.
  if (ms::safeUPnPURL(location)) {
    QV_FUZZ_CHECK(location.find_first_of("\r\n") == std::string::npos, "the location ",
                  qv::Quote(location), " is deemed safe");
    const qv::net::IPAddr host = ms::mustURLAddress(location);
    QV_FUZZ_CHECK(host.IsValid() && !host.Is4In6() &&
                      (host.IsPrivate() || host.IsLinkLocalUnicast() || host.IsLoopback()),
                  "the location ", qv::Quote(location), " is deemed safe");
  }

  if (auto root = ms::decodeUPnPDescription(text); root.ok()) {
    QV_FUZZ_CHECK(Depth(root->Device) <= ms::kUPnPMaxDeviceDepth, "devices nested ",
                  Depth(root->Device), " deep");
    if (auto s = ms::findUPnPService(root->Device.Services, root->Device.Devices)) {
      QV_FUZZ_CHECK(ms::validUPnPServiceType(s->ServiceType), "the service type ",
                    qv::Quote(s->ServiceType));
      QV_FUZZ_CHECK(Holds(root->Device, *s), "a service the description does not hold");
    }
  }

  if (auto addr = ms::extractUPnPAddress(text); addr.ok()) {
    QV_FUZZ_CHECK(addr->IsValid() && !addr->IsUnspecified() && !addr->Is4In6(),
                  "the external address ", addr->String());
  }
}
