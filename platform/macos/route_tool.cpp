// route as the engine and the gateway look-up run it:
//   -n get [-inet6] ADDR | -n get [-inet6] default
//   -n add|delete [-inet6] -net P [-interface IF]      (add also: GW | 127.0.0.1|::1 -blackhole)
//   -n add|delete [-inet6] -host A [GW | -interface IF] (delete: nothing after A)
// where -inet6 is present exactly when the address or prefix is IPv6 (IPv4-mapped included).
#include "platform/base/ascii.h"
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
    if (a[i] == "default") return "";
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

#include <boost/json.hpp>

#include "platform/macos/ip.h"
#include "platform/macos/ip_json.h"
#include "platform/macos/route_layout.h"
#include "platform/macos/rtnetlink.h"

namespace qv::macos {
namespace {

namespace json = boost::json;

bool Has(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

// The address and zone of an address text ("fe80::1%en0"): ip takes the zone as a device.
std::pair<std::string, std::string> SplitZone(const std::string& text) {
  size_t pct = text.find('%');
  if (pct == std::string::npos) return {text, ""};
  return {text.substr(0, pct), text.substr(pct + 1)};
}

// One route of `ip -j` output as `route -n get` prints it.
Translation RouteGetTranslation(Translation t, const std::string& route_to, const json::object& r,
                                bool v6) {
  RouteGetAnswer a;
  a.route_to = route_to;
  std::string dst = JsonString(r, "dst");
  std::string type = JsonString(r, "type");
  bool host = false;
  if (dst.empty()) {
    t.unexpected = "ip gave a route without a destination";
    return t;
  }
  if (dst == "default") {
    a.destination = "default";
    a.mask = "default";
  } else {
    size_t slash = dst.find('/');
    a.destination = dst.substr(0, slash);
    int bits = v6 ? 128 : 32;
    if (slash != std::string::npos) bits = std::atoi(dst.c_str() + slash + 1);
    host = bits == (v6 ? 128 : 32);
    if (!host) a.mask = MaskText(bits, v6);
  }
  bool blackhole = type == "blackhole";
  std::string dev = JsonString(r, "dev");
  std::string gw = JsonString(r, "gateway");
  if (blackhole) {
    a.gateway = v6 ? "::1" : "127.0.0.1";
    a.interface = "lo0";
  } else {
    if (dev.empty()) {
      t.unexpected = "ip gave a route without a device";
      return t;
    }
    a.interface = dev;
    if (!gw.empty()) {
      auto addr = net::ParseAddr(gw);
      if (!addr.ok()) {
        t.unexpected = "ip gave a gateway that is not an address";
        return t;
      }
      a.gateway = addr->IsLinkLocalUnicast() && addr->Is6() ? gw + "%" + dev : gw;
    }
  }
  a.flags = StrCat("UP,", a.gateway.empty() || blackhole ? "" : "GATEWAY,", host ? "HOST," : "",
                   "DONE,STATIC", blackhole ? ",BLACKHOLE" : "");
  t.out = FormatRouteGet(a);
  return t;
}

Translation NotInTable(Translation t) {
  t.err = std::string(kRouteNotInTable);
  t.exit = 1;
  return t;
}

// The first route of ip's JSON list; nullopt with t.unexpected set when it is not one.
std::optional<json::object> FirstRoute(Translation& t, const std::string& text, bool* empty) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) {
    t.unexpected = "ip gave output that is not a JSON list";
    return std::nullopt;
  }
  if (v.as_array().empty()) {
    *empty = true;
    return std::nullopt;
  }
  if (!v.as_array()[0].is_object()) {
    t.unexpected = "ip gave a route that is not an object";
    return std::nullopt;
  }
  return v.as_array()[0].as_object();
}

Translation Get(bool v6, const std::string& dest) {
  Translation t;
  std::vector<std::string> ip = {"-j"};
  if (v6) ip.push_back("-6");
  bool empty = false;
  if (dest == "default") {
    ip.insert(ip.end(), {"route", "show", "default"});
    NetlinkAnswer got = NetlinkListRoutes(v6, NetlinkRouteFilter::kDefault);
    const IpRun& r = RecordNetlink(t, std::move(ip), got.exit, std::move(got.output));
    if (r.exit != 0) {
      t.unexpected = "ip failed: " + r.output;
      return t;
    }
    auto route = FirstRoute(t, r.output, &empty);
    if (empty) return NotInTable(std::move(t));
    if (!route) return t;
    return RouteGetTranslation(std::move(t), dest, *route, v6);
  }
  auto [addr, zone] = SplitZone(dest);
  ip.insert(ip.end(), {"route", "get", "fibmatch", addr});
  if (!zone.empty()) ip.insert(ip.end(), {"oif", zone});
  auto target = net::ParseAddr(addr);
  NetlinkAnswer got = target.ok() ? NetlinkGetRoute(v6, *target, zone)
                                  : NetlinkAnswer{1, StrCat("Error: bad address \"", addr, "\"\n")};
  const IpRun& r = RecordNetlink(t, std::move(ip), got.exit, std::move(got.output));
  if (r.exit != 0) {
    if (Has(r.output, "unreachable") || Has(r.output, "No route")) return NotInTable(std::move(t));
    // The IPv6 look-up refuses to answer with a blackhole; find the longest one that holds the
    // address among the blackholes themselves.
    if (Has(r.output, "Invalid argument")) {
      std::vector<std::string> list = {"-j"};
      if (v6) list.push_back("-6");
      list.insert(list.end(), {"route", "show", "type", "blackhole"});
      NetlinkAnswer listed = NetlinkListRoutes(v6, NetlinkRouteFilter::kBlackhole);
      const IpRun& holes = RecordNetlink(t, std::move(list), listed.exit, std::move(listed.output));
      boost::system::error_code ec;
      json::value v = json::parse(holes.output, ec);
      if (holes.exit == 0 && !ec && v.is_array() && target.ok()) {
        const json::object* best = nullptr;
        int best_bits = -1;
        for (const auto& e : v.as_array()) {
          if (!e.is_object()) continue;
          std::string dst = JsonString(e.as_object(), "dst");
          if (dst == "default") dst = v6 ? "::/0" : "0.0.0.0/0";
          if (dst.find('/') == std::string::npos) dst += v6 ? "/128" : "/32";
          auto p = net::ParsePrefix(dst);
          if (p.ok() && p->Contains(*target) && p->Bits() > best_bits) {
            best = &e.as_object();
            best_bits = p->Bits();
          }
        }
        if (best) return RouteGetTranslation(std::move(t), dest, *best, v6);
      }
    }
    t.unexpected = "ip failed: " + r.output;
    return t;
  }
  auto route = FirstRoute(t, r.output, &empty);
  if (empty) return NotInTable(std::move(t));
  if (!route) return t;
  return RouteGetTranslation(std::move(t), dest, *route, v6);
}

}  // namespace

Translation TranslateRoute(const ToolCall& call) {
  const std::vector<std::string>& a = call.args;
  const std::string& verb = a[1];
  size_t i = 2;
  bool v6 = a[i] == "-inet6";
  if (v6) ++i;
  if (verb == "get") return Get(v6, a[i]);

  Translation t;
  bool host = a[i] == "-host";
  std::vector<std::string> rest(a.begin() + static_cast<long>(i + 2), a.end());
  std::string dest;        // ip's destination
  std::string dest_shown;  // the Mac's
  if (host) {
    auto [addr, zone] = SplitZone(a[i + 1]);
    dest = addr + (v6 ? "/128" : "/32");
    dest_shown = a[i + 1];
  } else {
    net::IPPrefix p = net::ParsePrefix(a[i + 1]).value().Masked();
    dest = p.String();
    dest_shown = p.Addr().String();
  }
  std::vector<std::string> ip;  // the ip command the change stands for, for the log
  if (v6) ip.push_back("-6");
  ip.push_back("route");
  ip.push_back(verb == "add" ? "add" : "del");
  NetlinkRouteChange change{.add = verb == "add", .v6 = v6};
  change.dst = host
                   ? net::IPPrefix(net::ParseAddr(SplitZone(a[i + 1]).first).value(), v6 ? 128 : 32)
                   : net::ParsePrefix(a[i + 1]).value().Masked();
  std::string shown_gateway;
  if (!rest.empty() && rest.back() == "-blackhole") {
    ip.insert(ip.end(), {"blackhole", dest});
    change.blackhole = true;
    shown_gateway = rest[0];
  } else {
    ip.push_back(dest);
    if (!rest.empty() && rest[0] == "-interface") {
      ip.insert(ip.end(), {"dev", rest[1]});
      change.dev = rest[1];
      shown_gateway = rest[1];
    } else if (!rest.empty()) {
      auto [gw, zone] = SplitZone(rest[0]);
      bool gw6 = gw.find(':') != std::string::npos;
      ip.push_back("via");
      // A gateway of the other family (a pinned IPv4 host through an IPv6 router).
      if (gw6 != v6) ip.push_back(gw6 ? "inet6" : "inet");
      ip.push_back(gw);
      change.gateway = net::ParseAddr(gw).value();
      if (!zone.empty()) {
        ip.insert(ip.end(), {"dev", zone});
        change.dev = zone;
      }
      shown_gateway = rest[0];
    }
  }
  NetlinkAnswer got = NetlinkChangeRoute(change);
  const IpRun& r = RecordNetlink(t, std::move(ip), got.exit, std::move(got.output));
  if (r.exit == 0) {
    t.out = RouteChangeLine(verb, host, dest_shown,
                            verb == "add" ? "gateway " + shown_gateway : std::string());
    return t;
  }
  if (verb == "add" && Has(r.output, "File exists")) {
    t.err = StrCat(
        "route: writing to routing socket: File exists\n",
        RouteChangeLine(verb, host, dest_shown, "gateway " + shown_gateway + ": File exists"));
    t.exit = 1;
    return t;
  }
  if (verb == "delete" && (Has(r.output, "No such process") || Has(r.output, "not found"))) {
    t.err = std::string(kRouteNotInTable) + RouteChangeLine(verb, host, dest_shown, "not in table");
    t.exit = 1;
    return t;
  }
  t.unexpected = "ip failed: " + r.output;
  return t;
}

}  // namespace qv::macos
