// scutil as the resolver takeover runs it: --dns.
#include <boost/json.hpp>

#include "platform/macos/network_model.h"
#include "platform/macos/resolver_layout.h"
#include "platform/macos/tools.h"

namespace qv::macos {

// Only the single argument --dns is accepted. A non-empty result is the refusal reason.
std::string CheckScutil(const std::vector<std::string>& a) {
  if (a.size() == 1 && a[0] == "--dns") return "";
  return "only --dns is issued";
}

namespace {

// Reads the device's index from ip's JSON link listing. The result is 0 when ip fails, the output
// doesn't parse, or it lacks an integer ifindex.
int IfIndex(Translation& t, const std::string& dev) {
  const IpRun& r = RunIp(t, {"-j", "link", "show", "dev", dev});
  if (r.exit != 0) return 0;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.output, ec);
  if (ec || !v.is_array() || v.as_array().empty() || !v.as_array()[0].is_object()) return 0;
  const auto* i = v.as_array()[0].as_object().if_contains("ifindex");
  return i && i->is_int64() ? static_cast<int>(i->as_int64()) : 0;
}

}  // namespace

// The primary service's resolver first, then the local-domain one every Mac has; the scoped
// section repeats each enabled service that has servers.
Translation TranslateScutil(const ToolCall& call) {
  Translation t;
  std::vector<NetworkService> services;
  // A reason from LoadServices ends the call with that reason as unexpected, so no output is
  // formatted.
  if (auto why = LoadServices(call.state_dir, services)) {
    t.unexpected = *why;
    return t;
  }
  // The default route's device chooses the primary service. Without one, the local-domain resolver
  // is the only unscoped section.
  std::string dev = DefaultRouteDevice(t);
  const NetworkService* primary = PrimaryService(services, dev);
  std::vector<ResolverSection> resolvers, scoped;
  if (primary) {
    resolvers.push_back({.search = primary->search,
                         .nameservers = EffectiveServers(*primary),
                         .if_index = IfIndex(t, primary->device),
                         .if_name = primary->device});
  }
  resolvers.push_back({.domain = "local", .mdns = true});
  for (const auto& s : services) {
    // Disabled services, and services with no effective servers, get no scoped section.
    if (!s.enabled || EffectiveServers(s).empty()) continue;
    scoped.push_back({.search = s.search,
                      .nameservers = EffectiveServers(s),
                      .if_index = IfIndex(t, s.device),
                      .if_name = s.device,
                      .scoped = true});
  }
  t.out = FormatScutilDNS(resolvers, scoped);
  return t;
}

}  // namespace qv::macos
