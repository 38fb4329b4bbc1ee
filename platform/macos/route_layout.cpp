#include "platform/macos/route_layout.h"

#include <cstdio>

#include "platform/base/bytes.h"

namespace qv::macos {
namespace {

void Field(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%11.*s", static_cast<int>(key.size()), key.data());
  out += buf;
  out += ": ";
  out += value;
  out += '\n';
}

}  // namespace

std::string FormatRouteGet(const RouteGetAnswer& a) {
  std::string out;
  Field(out, "route to", a.route_to);
  Field(out, "destination", a.destination);
  Field(out, "mask", a.mask);
  Field(out, "gateway", a.gateway);
  Field(out, "interface", a.interface);
  Field(out, "flags", a.flags.empty() ? "" : StrCat("<", a.flags, ">"));
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  const int metrics[] = {0, 0, 0, 0, 0, 0, a.mtu, 0};
  for (int m : metrics) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%8d  ", m);
    out += buf;
  }
  out += '\n';
  return out;
}

std::string MaskText(int bits, bool ipv6) {
  if (ipv6) {
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < bits && i < 128; ++i) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return net::IPAddr::From16(b).String();
  }
  std::array<uint8_t, 4> b{};
  for (int i = 0; i < bits && i < 32; ++i) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return net::IPAddr::From4(b).String();
}

std::string RouteChangeLine(std::string_view verb, bool host, std::string_view dest,
                            std::string_view outcome) {
  if (outcome.empty()) return StrCat(verb, host ? " host " : " net ", dest, "\n");
  return StrCat(verb, host ? " host " : " net ", dest, ": ", outcome, "\n");
}

std::string IfconfigNoSuchInterface(std::string_view iface) {
  return StrCat("ifconfig: interface ", iface, " does not exist\n");
}

}  // namespace qv::macos
