// route as the engine and the gateway look-up run it:
//   -n get [-inet6] ADDR | -n get default
//   -n add|delete [-inet6] -net P [-interface IF]      (add also: GW | 127.0.0.1|::1 -blackhole)
//   -n add|delete [-inet6] -host A [GW | -interface IF] (delete: nothing after A)
// where -inet6 is present exactly when the address or prefix is IPv6 (IPv4-mapped included).
#include "platform/base/bytes.h"
#include "platform/macos/tools.h"
#include "platform/net/ip.h"

namespace qv::macos {
namespace {

std::string FamilyMismatch(bool inet6, bool is6, std::string_view what) {
  if (inet6 == is6) return "";
  return StrCat(inet6 ? "-inet6 with the IPv4 " : "no -inet6 with the IPv6 ", what);
}

}  // namespace

std::string CheckRoute(const std::vector<std::string>& a) {
  if (a.empty() || a[0] != "-n") return "no -n";
  if (a.size() < 2) return "no command";
  const std::string& verb = a[1];
  if (verb != "add" && verb != "delete" && verb != "get")
    return StrCat("unknown command \"", verb, "\"");
  size_t i = 2;
  bool inet6 = i < a.size() && a[i] == "-inet6";
  if (inet6) ++i;
  if (verb == "get") {
    if (a.size() != i + 1) return "get takes one destination";
    if (a[i] == "default") return inet6 ? "get -inet6 default is never issued" : "";
    auto addr = net::ParseAddr(a[i]);
    if (!addr.ok()) return StrCat("bad destination \"", a[i], "\"");
    return FamilyMismatch(inet6, addr->Is6(), "destination");
  }
  if (i + 2 > a.size()) return "no destination";
  const std::string& kind = a[i];
  const std::string& dest = a[i + 1];
  std::vector<std::string> rest(a.begin() + static_cast<long>(i + 2), a.end());
  bool dest6 = false;
  if (kind == "-net") {
    auto p = net::ParsePrefix(dest);
    if (!p.ok()) return StrCat("bad network \"", dest, "\"");
    dest6 = p->Addr().Is6();
  } else if (kind == "-host") {
    auto addr = net::ParseAddr(dest);
    if (!addr.ok()) return StrCat("bad host \"", dest, "\"");
    dest6 = addr->Is6();
  } else {
    return StrCat("unknown flag \"", kind, "\"");
  }
  if (auto m = FamilyMismatch(inet6, dest6, kind == "-net" ? "network" : "host"); !m.empty()) {
    return m;
  }
  if (rest.empty()) return verb == "delete" ? "" : "add needs a gateway or an interface";
  if (rest[0] == "-interface") {
    if (rest.size() != 2) return "-interface takes one name";
    if (kind == "-host" && verb == "delete") return "a host route is deleted without -interface";
    return ValidInterfaceName(rest[1]) ? "" : StrCat("bad interface name \"", rest[1], "\"");
  }
  if (verb == "delete") return StrCat("unknown argument \"", rest[0], "\"");
  auto gw = net::ParseAddr(rest[0]);
  if (!gw.ok()) return StrCat("unknown argument \"", rest[0], "\"");
  if (rest.size() == 2 && rest[1] == "-blackhole") {
    if (kind != "-net") return "-blackhole is only issued for networks";
    if (gw->String() != (dest6 ? "::1" : "127.0.0.1"))
      return "a blackhole goes to the loopback address";
    return "";
  }
  if (rest.size() != 1) return StrCat("unknown argument \"", rest[1], "\"");
  // A network goes through a gateway of its own family; a pinned host through whatever gateway
  // its path has.
  if (kind == "-net" && gw->Is6() != dest6) return "gateway of the other family";
  return "";
}

}  // namespace qv::macos
