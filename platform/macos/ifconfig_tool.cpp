// ifconfig as the engine runs it: IF up; IF inet A A alias; IF inet6 A prefixlen 128 alias; and
// the deletes of those two, IF inet A -alias and IF inet6 A -alias.
#include "platform/base/ascii.h"
#include "platform/base/bytes.h"
#include "platform/macos/tools.h"
#include "platform/net/ip.h"

namespace qv::macos {

std::string CheckIfconfig(const std::vector<std::string>& a) {
  if (a.empty()) return "no interface";
  if (!ValidInterfaceName(a[0])) return StrCat("bad interface name \"", a[0], "\"");
  if (a.size() == 2 && a[1] == "up") return "";
  if (a.size() == 5 && a[1] == "inet" && a[4] == "alias") {
    auto addr = net::ParseAddr(a[2]);
    if (!addr.ok() || !addr->Is4()) return StrCat("inet needs an IPv4 address, not \"", a[2], "\"");
    if (a[3] != a[2]) return "inet alias needs the same address twice";
    return "";
  }
  if (a.size() == 4 && a[1] == "inet" && a[3] == "-alias") {
    auto addr = net::ParseAddr(a[2]);
    if (!addr.ok() || !addr->Is4()) return StrCat("inet needs an IPv4 address, not \"", a[2], "\"");
    return "";
  }
  if (a.size() == 4 && a[1] == "inet6" && a[3] == "-alias") {
    auto addr = net::ParseAddr(a[2]);
    if (!addr.ok() || !addr->Is6() || !addr->Zone().empty()) {
      return StrCat("inet6 needs an IPv6 address without zone, not \"", a[2], "\"");
    }
    return "";
  }
  if (a.size() == 6 && a[1] == "inet6" && a[3] == "prefixlen" && a[5] == "alias") {
    auto addr = net::ParseAddr(a[2]);
    if (!addr.ok() || !addr->Is6() || !addr->Zone().empty()) {
      return StrCat("inet6 needs an IPv6 address without zone, not \"", a[2], "\"");
    }
    if (a[4] != "128") return "inet6 alias takes prefixlen 128";
    return "";
  }
  return "unknown form";
}

}  // namespace qv::macos

#include "platform/macos/ip.h"
#include "platform/macos/route_layout.h"

namespace qv::macos {

Translation TranslateIfconfig(const ToolCall& call) {
  const std::vector<std::string>& a = call.args;
  Translation t;
  const std::string& iface = a[0];
  const IpRun* r = nullptr;
  const bool remove = a.back() == "-alias";
  if (a[1] == "up") {
    r = &RunIp(t, {"link", "set", "dev", iface, "up"});
  } else if (remove) {
    // The prefix length the add gave, which ip matches when it deletes.
    if (a[1] == "inet") {
      r = &RunIp(t, {"addr", "del", a[2] + "/32", "dev", iface});
    } else {
      r = &RunIp(t, {"-6", "addr", "del", a[2] + "/128", "dev", iface});
    }
  } else if (a[1] == "inet") {
    r = &RunIp(t, {"addr", "replace", a[2] + "/32", "dev", iface});
  } else {
    // Duplicate address detection would hold the address back for a while; a Mac uses it at once.
    r = &RunIp(t, {"-6", "addr", "replace", a[2] + "/128", "dev", iface, "nodad"});
  }
  if (r->exit == 0) return t;
  if (r->output.find("Cannot find device") != std::string::npos) {
    t.err = IfconfigNoSuchInterface(iface);
    t.exit = 1;
    return t;
  }
  // EADDRNOTAVAIL, which newer kernels word as "ipv4: Address not found" or "ipv6: address not
  // found".
  const std::string& out = r->output;
  if (remove && (out.find("Cannot assign requested address") != std::string::npos ||
                 out.find("ddress not found") != std::string::npos)) {
    t.err = std::string(kIfconfigNoSuchAddress);
    t.exit = 1;
    return t;
  }
  t.unexpected = "ip failed: " + r->output;
  return t;
}

}  // namespace qv::macos
