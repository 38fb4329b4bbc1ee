// The network services a Mac's resolver tools show and change, kept by translate mode in
// standin/state/network.json of the tool folder:
//   {"services": [{"name": "Wi-Fi", "port": "Wi-Fi", "device": "en0", "enabled": true,
//                  "dns": [...manual servers...], "dhcp_dns": [...], "search": [...]}, ...]}
// in service order. A test writes the file; networksetup changes the manual servers, and every
// change rewrites standin/state/resolv.conf with the primary service's effective servers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/macos/ip.h"

namespace qv::macos {

struct NetworkService {
  std::string name;
  std::string port;
  std::string device;
  bool enabled = true;
  std::vector<std::string> dns{};       // manual servers
  std::vector<std::string> dhcp_dns{};  // servers the DHCP server gave
  std::vector<std::string> search{};
};

// The manual servers when there are any, else the DHCP ones.
const std::vector<std::string>& EffectiveServers(const NetworkService& s);

// Reads network.json; a missing file holds no services. nullopt on success, else why not.
std::optional<std::string> LoadServices(const std::string& state_dir,
                                        std::vector<NetworkService>& out);
std::optional<std::string> SaveServices(const std::string& state_dir,
                                        const std::vector<NetworkService>& services);

// The default route's interface in this namespace ("" without one), through ip.
std::string DefaultRouteDevice(Translation& t);
// The first enabled service, in order, on that interface; null when none is.
const NetworkService* PrimaryService(const std::vector<NetworkService>& services,
                                     const std::string& default_device);

// Writes resolv.conf for the primary service (no nameserver lines without one).
std::optional<std::string> WriteResolvConf(const std::string& state_dir,
                                           const NetworkService* primary);

}  // namespace qv::macos
