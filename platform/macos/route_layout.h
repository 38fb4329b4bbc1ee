// The texts a Mac's route and ifconfig print, for the stand-in's answers and for test samples.
#pragma once

#include <string>
#include <string_view>

#include "platform/net/ip.h"

namespace qv::macos {

// One answer of `route -n get`. Empty fields are left out, as a Mac leaves out the mask of a
// host route and the gateway of a route without one.
struct RouteGetAnswer {
  std::string route_to{};     // the address asked for
  std::string destination{};  // "default", a network or a host
  std::string mask{};         // dotted ("255.0.0.0"), "default", or "" for a host route
  std::string gateway{};      // an address or "link#5"; "" when the route has none
  std::string interface {};
  std::string flags{};  // without the angle brackets: "UP,GATEWAY,DONE,STATIC"
  int mtu = 1500;
};

// Keys right-aligned to a colon at column 11, then the metrics header and its numbers.
std::string FormatRouteGet(const RouteGetAnswer& answer);

// The mask text of a prefix length: dotted for IPv4, an address for IPv6.
std::string MaskText(int bits, bool ipv6);

// Standard error and exit status 1 when the table has no such route.
inline constexpr std::string_view kRouteNotInTable =
    "route: writing to routing socket: not in table\n";
// "add net 10.0.0.0: gateway utun4", "delete host 192.0.2.1: not in table"; without an outcome
// just "delete net 10.0.0.0".
std::string RouteChangeLine(std::string_view verb, bool host, std::string_view dest,
                            std::string_view outcome);
// "ifconfig: interface utun9 does not exist".
std::string IfconfigNoSuchInterface(std::string_view iface);
// Standard error and exit status 1 when an address to delete is not on the interface
// (EADDRNOTAVAIL), for either family.
inline constexpr std::string_view kIfconfigNoSuchAddress =
    "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n";

}  // namespace qv::macos
