// The texts a Mac's scutil, networksetup, ipconfig and sysctl print for the resolver and
// forwarding calls, for the stand-in's answers and for test samples.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::macos {

// One resolver section of `scutil --dns`.
struct ResolverSection {
  std::vector<std::string> search{};       // search domain[N]
  std::vector<std::string> nameservers{};  // nameserver[N], as the tool prints them
  std::string domain{};                    // "domain : local" of a supplemental resolver
  int if_index = 0;                        // 0: no if_index line
  std::string if_name{};
  bool scoped = false;
  bool mdns = false;  // "options : mdns", as the local-domain resolvers carry
};

// "DNS configuration" with the sections numbered from 1, then "DNS configuration (for scoped
// queries)" with the scoped ones; none at all prints "No DNS configuration available".
std::string FormatScutilDNS(const std::vector<ResolverSection>& resolvers,
                            const std::vector<ResolverSection>& scoped);

// One entry of `networksetup -listnetworkserviceorder`.
struct ServiceEntry {
  std::string name;
  std::string port;  // hardware port
  std::string device;
  bool enabled = true;
};
std::string FormatServiceOrder(const std::vector<ServiceEntry>& services);

// `networksetup -getdnsservers S`: an address a line, or the tool's note for no manual servers.
std::string FormatGetDNSServers(std::string_view service, const std::vector<std::string>& servers);
// What networksetup prints on standard output for a service it does not know, and its exit
// status then, as on a Mac.
std::string NetworksetupUnknownService(std::string_view service);
inline constexpr int kNetworksetupUnknownServiceExit = 4;

// One DHCP packet of `ipconfig getpacket IF`.
struct DhcpPacket {
  std::string yiaddr;
  std::string server;  // server_identifier
  std::string subnet_mask;
  std::vector<std::string> routers{};
  std::vector<std::string> dns{};
  std::string domain_name{};
};
std::string FormatGetPacket(const DhcpPacket& packet);

// "net.inet.ip.forwarding: 0 -> 1".
std::string SysctlChangeLine(std::string_view name, std::string_view old_value,
                             std::string_view new_value);

}  // namespace qv::macos
