// networksetup as the resolver takeover runs it: -listnetworkserviceorder; -getdnsservers S;
// -setdnsservers S A... | -setdnsservers S Empty.
#include "platform/base/bytes.h"
#include "platform/macos/network_model.h"
#include "platform/macos/resolver_layout.h"
#include "platform/macos/tools.h"
#include "platform/net/ip.h"

namespace qv::macos {

std::string CheckNetworksetup(const std::vector<std::string>& a) {
  if (a.empty()) return "no command";
  if (a[0] == "-listnetworkserviceorder") return a.size() == 1 ? "" : "takes no arguments";
  if (a[0] != "-getdnsservers" && a[0] != "-setdnsservers") {
    return StrCat("unknown command \"", a[0], "\"");
  }
  if (a.size() < 2 || a[1].empty()) return "no service";
  if (a[1].find_first_of("\n\r") != std::string::npos) return "a service name on one line";
  if (a[0] == "-getdnsservers") return a.size() == 2 ? "" : "-getdnsservers takes one service";
  if (a.size() < 3) return "-setdnsservers needs servers or Empty";
  if (a.size() == 3 && a[2] == "Empty") return "";
  for (size_t i = 2; i < a.size(); ++i) {
    if (!net::ParseAddr(a[i]).ok()) return StrCat("\"", a[i], "\" is no IP address");
  }
  return "";
}

Translation TranslateNetworksetup(const ToolCall& call) {
  const auto& a = call.args;
  Translation t;
  std::vector<NetworkService> services;
  if (auto why = LoadServices(call.state_dir, services)) {
    t.unexpected = *why;
    return t;
  }
  if (a[0] == "-listnetworkserviceorder") {
    std::vector<ServiceEntry> entries;
    for (const auto& s : services) entries.push_back({s.name, s.port, s.device, s.enabled});
    t.out = FormatServiceOrder(entries);
    return t;
  }
  NetworkService* service = nullptr;
  for (auto& s : services) {
    if (s.name == a[1]) service = &s;
  }
  if (!service) {
    // A Mac says so on standard output, changes nothing and exits 4.
    t.out = NetworksetupUnknownService(a[1]);
    t.exit = kNetworksetupUnknownServiceExit;
    return t;
  }
  if (a[0] == "-getdnsservers") {
    t.out = FormatGetDNSServers(service->name, service->dns);
    return t;
  }
  service->dns.clear();
  if (!(a.size() == 3 && a[2] == "Empty")) service->dns.assign(a.begin() + 2, a.end());
  if (auto why = SaveServices(call.state_dir, services)) {
    t.unexpected = *why;
    return t;
  }
  if (auto why = WriteResolvConf(call.state_dir, PrimaryService(services, DefaultRouteDevice(t)))) {
    t.unexpected = *why;
  }
  return t;
}

}  // namespace qv::macos
