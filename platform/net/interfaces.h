// The host's network interfaces and their addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::net {

enum InterfaceFlag : uint32_t {
  kFlagUp = 1u << 0,
  kFlagBroadcast = 1u << 1,
  kFlagLoopback = 1u << 2,
  kFlagPointToPoint = 1u << 3,
  kFlagMulticast = 1u << 4,
  kFlagRunning = 1u << 5,
};

struct Interface {
  std::string name;
  int index = 0;
  uint32_t flags = 0;  // InterfaceFlag bits
  int mtu = 0;
  // Each address with its prefix length from the netmask ("192.168.1.20/24", "fe80::1/64").
  std::vector<IPPrefix> addrs;

  bool IsUp() const { return (flags & kFlagUp) != 0; }
  bool IsRunning() const { return (flags & kFlagRunning) != 0; }
  bool IsLoopback() const { return (flags & kFlagLoopback) != 0; }
  bool IsPointToPoint() const { return (flags & kFlagPointToPoint) != 0; }
  bool IsMulticast() const { return (flags & kFlagMulticast) != 0; }
};

// Every interface, ordered by index, including ones without addresses.
Result<std::vector<Interface>> Interfaces();
Result<Interface> InterfaceByName(std::string_view name);
Result<Interface> InterfaceByIndex(int index);

// Text of the flags, e.g. "up|loopback|running"; "0" when none.
std::string FlagsString(uint32_t flags);

}  // namespace qv::net
