// ipconfig as the resolver takeover runs it: getpacket IF.
#include <boost/json.hpp>

#include "platform/base/ascii.h"
#include "platform/macos/ip_json.h"
#include "platform/macos/network_model.h"
#include "platform/macos/resolver_layout.h"
#include "platform/macos/route_layout.h"
#include "platform/macos/tools.h"

namespace qv::macos {

std::string CheckIpconfig(const std::vector<std::string>& a) {
  if (a.size() != 2 || a[0] != "getpacket") return "only getpacket IF is issued";
  return ValidInterfaceName(a[1]) ? "" : "bad interface name \"" + a[1] + "\"";
}

namespace {

namespace json = boost::json;

}  // namespace

// The packet of an interface whose service got servers from DHCP; a Mac prints nothing and
// exits 1 for an interface without a DHCP lease.
Translation TranslateIpconfig(const ToolCall& call) {
  Translation t;
  std::vector<NetworkService> services;
  if (auto why = LoadServices(call.state_dir, services)) {
    t.unexpected = *why;
    return t;
  }
  const std::string& dev = call.args[1];
  const NetworkService* service = nullptr;
  for (const auto& s : services) {
    if (s.device == dev && !s.dhcp_dns.empty()) {
      service = &s;
      break;
    }
  }
  DhcpPacket p;
  const IpRun& addr = RunIp(t, {"-j", "-4", "addr", "show", "dev", dev});
  boost::system::error_code ec;
  json::value v = json::parse(addr.output, ec);
  if (addr.exit == 0 && !ec && v.is_array() && !v.as_array().empty() &&
      v.as_array()[0].is_object()) {
    const json::value* infos = v.as_array()[0].as_object().if_contains("addr_info");
    if (infos && infos->is_array() && !infos->as_array().empty() &&
        infos->as_array()[0].is_object()) {
      const auto& info = infos->as_array()[0].as_object();
      p.yiaddr = JsonString(info, "local");
      const json::value* len = info.if_contains("prefixlen");
      p.subnet_mask =
          MaskText(len && len->is_int64() ? static_cast<int>(len->as_int64()) : 32, false);
    }
  }
  if (!service || p.yiaddr.empty()) {
    t.exit = 1;
    return t;
  }
  const IpRun& route = RunIp(t, {"-j", "-4", "route", "show", "default", "dev", dev});
  json::value rv = json::parse(route.output, ec);
  if (route.exit == 0 && !ec && rv.is_array()) {
    for (const auto& r : rv.as_array()) {
      if (r.is_object() && !JsonString(r.as_object(), "gateway").empty()) {
        p.routers.push_back(JsonString(r.as_object(), "gateway"));
      }
    }
  }
  p.server = p.routers.empty() ? p.yiaddr : p.routers[0];
  p.dns = service->dhcp_dns;
  if (!service->search.empty()) p.domain_name = service->search[0];
  t.out = FormatGetPacket(p);
  return t;
}

}  // namespace qv::macos
