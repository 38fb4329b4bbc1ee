// UPnP IGD port mapping: SSDP discovery of gateways, their device descriptions, and the
// GetExternalIPAddress and AddPortMapping SOAP actions over plain HTTP. Every URL that comes
// from the LAN is checked before it is fetched: plain http to a private, link-local or loopback
// IP literal, naming the host that answered the search (or the gateway), and redirects and
// control URLs naming the description's own host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/magicsock/portmap.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/net/ip.h"

namespace qv::magicsock {

// How long discovery collects answers to its one search.
inline constexpr Duration kSSDPWait = std::chrono::milliseconds(1500);
// Descriptions tried per call at most.
inline constexpr size_t kSSDPMaxLocations = 8;
// Largest SSDP answer read.
inline constexpr size_t kSSDPReadBuffer = 65536;
// Bounds each HTTP request to a device, connection, redirects and body included.
inline constexpr Duration kUPnPRequestTimeout = std::chrono::seconds(2);
// Requests in one redirect chain (the first one and two redirects).
inline constexpr size_t kUPnPMaxRequests = 3;
// Largest description or SOAP reply accepted.
inline constexpr size_t kUPnPMaxBody = 1 << 20;
// Nesting of devices inside the root device that is looked at; real gateways use three levels.
inline constexpr size_t kUPnPMaxDeviceDepth = 16;

// The one search datagram.
inline constexpr std::string_view kSSDPSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n";

// Where UPnP looks: the search target, and the gateway whose description may be fetched
// whoever announced it.
struct UPnPScope {
  net::IPAddr gateway;
  net::AddrPort ssdp_target;
};

// The description records, decoded by local element names.
struct upnpService {
  std::string ServiceType;
  std::string ControlURL;
};
struct upnpDevice {
  std::vector<upnpService> Services;
  std::vector<upnpDevice> Devices;  // nested devices, at most kUPnPMaxDeviceDepth deep
};
struct upnpRoot {
  upnpDevice Device;
};

// Discovery, then the mapping at each description found until one succeeds.
Result<PortMapping> mapUPnP(const Context& ctx, const net::IPAddr& local, uint16_t port,
                            Duration lease, const UPnPScope& scope);
// The description URLs (at most kSSDPMaxLocations, in order of arrival) that answers to one
// search from local name.
Result<std::vector<std::string>> discoverUPnP(const Context& ctx, const net::IPAddr& local,
                                              const UPnPScope& scope);
// The trimmed value of the first header line called name (any case), or "".
std::string ssdpHeader(std::string_view reply, std::string_view name);
// Whether url may be fetched at all: http, no user information, and a host that is a private,
// link-local or loopback IP literal (an IPv4-mapped IPv6 literal is none of those).
bool safeUPnPURL(std::string_view url);
// Whether a description on host may be fetched when responder announced it.
bool upnpHostAllowed(const net::IPAddr& host, const net::IPAddr& responder,
                     const net::IPAddr& gateway);
// The IP literal naming url's host; the zero value for a name or an unparsable URL.
net::IPAddr mustURLAddress(std::string_view url);

// The mapping of port through the gateway described at url.
Result<PortMapping> mapUPnPLocation(const Context& ctx, const std::string& url,
                                    const net::IPAddr& local, uint16_t port, Duration lease);

// Sends req and reads the body of its answer: a status outside 2xx fails before any of the body
// is read, and a body longer than kUPnPMaxBody fails without reading further.
Result<std::string> readUPnPBody(const Context& ctx, http::Client& client,
                                 const http::Request& req);
// The description in body. Devices nested deeper than kUPnPMaxDeviceDepth are left out.
Result<upnpRoot> decodeUPnPDescription(std::string_view body);
// The first accepted service of the device's own, then of its nested devices, depth first.
std::optional<upnpService> findUPnPService(const std::vector<upnpService>& services,
                                           const std::vector<upnpDevice>& devices);
// A WANIPConnection or WANPPPConnection service type with a version of 1 to 65535 in plain
// decimal digits.
bool validUPnPServiceType(std::string_view type);

// The one-line SOAP 1.1 envelope of action with its argument elements.
std::string upnpSOAPBody(std::string_view service_type, std::string_view action,
                         std::string_view arguments);
// The argument elements of AddPortMapping.
std::string upnpAddPortMappingArguments(uint16_t port, const net::IPAddr& local, Duration lease);
// Posts action to control_url and returns the reply's body.
Result<std::string> upnpSOAP(const Context& ctx, http::Client& client,
                             const std::string& control_url, std::string_view service_type,
                             std::string_view action, std::string_view arguments);
// The first usable NewExternalIPAddress of a GetExternalIPAddress reply.
Result<net::IPAddr> extractUPnPAddress(std::string_view body);

// "magicsock: UPnP discovery requires IPv4"
Error ErrUPnPNeedsIPv4();
// "magicsock: no UPnP IGD discovered"
Error ErrNoUPnPIGD();
// "unsafe UPnP redirect"
Error ErrUnsafeUPnPRedirect();
// "unsafe UPnP control URL"
Error ErrUnsafeUPnPControlURL();
// "WANIPConnection/WANPPPConnection service missing"
Error ErrUPnPServiceMissing();
// "UPnP response too large"
Error ErrUPnPResponseTooLarge();
// "UPnP external address missing"
Error ErrUPnPAddressMissing();

}  // namespace qv::magicsock
