#include "platform/macos/network_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/bytes.h"
#include "platform/macos/ip_json.h"

namespace qv::macos {
namespace {

namespace json = boost::json;

std::optional<std::string> WriteWhole(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.good()) return StrCat("write ", tmp, ": ", std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return StrCat("rename ", tmp, ": ", std::strerror(errno));
  }
  return std::nullopt;
}

bool Texts(const json::value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return false;
    out.emplace_back(e.as_string());
  }
  return true;
}

json::array ToJson(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

const std::vector<std::string>& EffectiveServers(const NetworkService& s) {
  return s.dns.empty() ? s.dhcp_dns : s.dns;
}

std::optional<std::string> LoadServices(const std::string& state_dir,
                                        std::vector<NetworkService>& out) {
  const std::string path = state_dir + "/network.json";
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(ss.str(), ec);
  auto bad = [&](std::string why) { return StrCat(path, ": ", why); };
  if (ec) return bad(ec.message());
  if (!doc.is_object()) return bad("not an object");
  for (const auto& [k, v] : doc.as_object()) {
    if (k != "services") return bad(StrCat("unknown key \"", std::string_view(k), "\""));
    if (!v.is_array()) return bad("services is not a list");
    for (const auto& sv : v.as_array()) {
      if (!sv.is_object()) return bad("a service is not an object");
      NetworkService s;
      for (const auto& [sk, x] : sv.as_object()) {
        bool ok = true;
        if (sk == "name" || sk == "port" || sk == "device") {
          ok = x.is_string();
          if (ok) (sk == "name" ? s.name : sk == "port" ? s.port : s.device) = x.as_string();
        } else if (sk == "enabled") {
          ok = x.is_bool();
          if (ok) s.enabled = x.as_bool();
        } else if (sk == "dns") {
          ok = Texts(x, s.dns);
        } else if (sk == "dhcp_dns") {
          ok = Texts(x, s.dhcp_dns);
        } else if (sk == "search") {
          ok = Texts(x, s.search);
        } else {
          return bad(StrCat("unknown service key \"", std::string_view(sk), "\""));
        }
        if (!ok) return bad(StrCat("bad value of \"", std::string_view(sk), "\""));
      }
      if (s.name.empty() || s.device.empty()) return bad("a service needs a name and a device");
      if (s.port.empty()) s.port = s.name;
      out.push_back(std::move(s));
    }
  }
  return std::nullopt;
}

std::optional<std::string> SaveServices(const std::string& state_dir,
                                        const std::vector<NetworkService>& services) {
  json::array list;
  for (const auto& s : services) {
    json::object o;
    o["name"] = s.name;
    o["port"] = s.port;
    o["device"] = s.device;
    o["enabled"] = s.enabled;
    o["dns"] = ToJson(s.dns);
    o["dhcp_dns"] = ToJson(s.dhcp_dns);
    o["search"] = ToJson(s.search);
    list.push_back(o);
  }
  json::object doc;
  doc["services"] = list;
  return WriteWhole(state_dir + "/network.json", json::serialize(doc));
}

std::string DefaultRouteDevice(Translation& t) {
  const IpRun& r = RunIp(t, {"-j", "-4", "route", "show", "default"});
  if (r.exit != 0) return "";
  boost::system::error_code ec;
  json::value v = json::parse(r.output, ec);
  if (ec || !v.is_array() || v.as_array().empty() || !v.as_array()[0].is_object()) return "";
  return JsonString(v.as_array()[0].as_object(), "dev");
}

const NetworkService* PrimaryService(const std::vector<NetworkService>& services,
                                     const std::string& default_device) {
  if (default_device.empty()) return nullptr;
  for (const auto& s : services) {
    if (s.enabled && s.device == default_device) return &s;
  }
  return nullptr;
}

std::optional<std::string> WriteResolvConf(const std::string& state_dir,
                                           const NetworkService* primary) {
  std::string text = "#\n# written by qv-macos for the primary network service\n#\n";
  if (primary) {
    if (!primary->search.empty()) {
      text += "search";
      for (const auto& d : primary->search) text += " " + d;
      text += "\n";
    }
    for (const auto& s : EffectiveServers(*primary)) text += "nameserver " + s + "\n";
  }
  return WriteWhole(state_dir + "/resolv.conf", text);
}

}  // namespace qv::macos
