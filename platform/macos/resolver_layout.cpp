#include "platform/macos/resolver_layout.h"

#include <cstdio>

#include "platform/base/bytes.h"

namespace qv::macos {
namespace {

void Section(std::string& out, int n, const ResolverSection& r) {
  out += StrCat("resolver #", n, "\n");
  for (size_t i = 0; i < r.search.size(); ++i) {
    out += StrCat("  search domain[", i, "] : ", r.search[i], "\n");
  }
  if (!r.domain.empty()) out += StrCat("  domain   : ", r.domain, "\n");
  for (size_t i = 0; i < r.nameservers.size(); ++i) {
    out += StrCat("  nameserver[", i, "] : ", r.nameservers[i], "\n");
  }
  if (r.mdns) out += "  options  : mdns\n  timeout  : 5\n";
  if (r.if_index > 0) out += StrCat("  if_index : ", r.if_index, " (", r.if_name, ")\n");
  out += StrCat("  flags    : ", r.scoped ? "Scoped, " : "",
                "Request A records, Request AAAA records\n");
  if (r.nameservers.empty()) {
    out += "  reach    : 0x00000000 (Not Reachable)\n";
  } else {
    out += "  reach    : 0x00020002 (Reachable,Directly Reachable Address)\n";
  }
  if (r.mdns) out += "  order    : 300000\n";
  out += "\n";
}

}  // namespace

std::string FormatScutilDNS(const std::vector<ResolverSection>& resolvers,
                            const std::vector<ResolverSection>& scoped) {
  if (resolvers.empty() && scoped.empty()) return "No DNS configuration available\n";
  std::string out = "DNS configuration\n\n";
  for (size_t i = 0; i < resolvers.size(); ++i) Section(out, static_cast<int>(i + 1), resolvers[i]);
  out += "DNS configuration (for scoped queries)\n\n";
  for (size_t i = 0; i < scoped.size(); ++i) Section(out, static_cast<int>(i + 1), scoped[i]);
  return out;
}

std::string FormatServiceOrder(const std::vector<ServiceEntry>& services) {
  std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
  for (size_t i = 0; i < services.size(); ++i) {
    const auto& s = services[i];
    out += s.enabled ? StrCat("(", i + 1, ") ", s.name, "\n") : StrCat("(*) ", s.name, "\n");
    out += StrCat("(Hardware Port: ", s.port, ", Device: ", s.device, ")\n\n");
  }
  return out;
}

std::string FormatGetDNSServers(std::string_view service, const std::vector<std::string>& servers) {
  if (servers.empty()) return StrCat("There aren't any DNS Servers set on ", service, ".\n");
  std::string out;
  for (const auto& s : servers) out += s + "\n";
  return out;
}

std::string NetworksetupUnknownService(std::string_view service) {
  return StrCat(service, " is not a recognized network service.\n",
                "** Error: The parameters were not valid.\n");
}

std::string FormatGetPacket(const DhcpPacket& p) {
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "{";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s + "}";
  };
  std::string out = StrCat(
      "op = BOOTREPLY\nhtype = 1\nflags = 0\nhlen = 6\nhops = 0\nxid = 0x5c2d1f3a\nsecs = 0\n",
      "ciaddr = 0.0.0.0\nyiaddr = ", p.yiaddr, "\nsiaddr = 0.0.0.0\ngiaddr = 0.0.0.0\n",
      "chaddr = 2:0:0:0:0:1\nsname = \nfile = \noptions:\n");
  int count = 3 + (p.routers.empty() ? 0 : 1) + (p.dns.empty() ? 0 : 1) +
              (p.domain_name.empty() ? 0 : 1) + 1;
  out += StrCat("Options count is ", count, "\n");
  out += "dhcp_message_type (uint8): ACK 0x5\n";
  out += StrCat("server_identifier (ip): ", p.server, "\n");
  out += StrCat("subnet_mask (ip): ", p.subnet_mask, "\n");
  if (!p.routers.empty()) out += StrCat("router (ip_mult): ", list(p.routers), "\n");
  if (!p.dns.empty()) out += StrCat("domain_name_server (ip_mult): ", list(p.dns), "\n");
  if (!p.domain_name.empty()) out += StrCat("domain_name (string): ", p.domain_name, "\n");
  out += "end (none): \n";
  return out;
}

std::string SysctlChangeLine(std::string_view name, std::string_view old_value,
                             std::string_view new_value) {
  return StrCat(name, ": ", old_value, " -> ", new_value, "\n");
}

}  // namespace qv::macos
