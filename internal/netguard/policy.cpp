#include "internal/netguard/policy.h"

#include <algorithm>
#include <utility>

#include "platform/base/bytes.h"

namespace qv::netguard {
namespace {

// Sorts by a precomputed text so that each element is formatted once.
template <typename T>
std::vector<T> SortedByText(const std::vector<T>& items) {
  std::vector<std::pair<std::string, const T*>> keyed;
  keyed.reserve(items.size());
  for (const T& item : items) keyed.emplace_back(item.String(), &item);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& [text, item] : keyed) out.push_back(*item);
  return out;
}

void AppendEndpoints(std::string& out, std::string_view proto,
                     const std::vector<net::AddrPort>& endpoints) {
  for (const net::AddrPort& ep : sortedEndpoints(endpoints)) {
    out += StrCat("pass out proto ", proto, " to ", ep.Addr().String(), " port ", ep.Port(),
                  " no state\n");
  }
}

}  // namespace

std::vector<net::IPPrefix> DefaultAllowCIDRs() {
  return {
      net::IPPrefix::MustParse("127.0.0.0/8"),   net::IPPrefix::MustParse("::1/128"),
      net::IPPrefix::MustParse("100.64.0.0/10"), net::IPPrefix::MustParse("10.0.0.0/8"),
      net::IPPrefix::MustParse("172.16.0.0/12"), net::IPPrefix::MustParse("192.168.0.0/16"),
      net::IPPrefix::MustParse("fe80::/10"),
  };
}

std::vector<net::IPPrefix> sortedPrefixes(const std::vector<net::IPPrefix>& prefixes) {
  return SortedByText(prefixes);
}

std::vector<net::AddrPort> sortedEndpoints(const std::vector<net::AddrPort>& endpoints) {
  return SortedByText(endpoints);
}

std::string RenderPF(const Policy& p) {
  std::string out =
      "# Quorvalen kill switch (fail-closed)\n"
      "set block-policy drop\n"
      "set skip on lo0\n"
      "block out all\n";
  if (!p.TunnelInterface.empty()) {
    out += StrCat("pass out on ", p.TunnelInterface, " all no state\n");
  }
  for (const net::IPPrefix& prefix : sortedPrefixes(p.AllowCIDRs)) {
    out += StrCat("pass out to ", prefix.String(), " no state\n");
  }
  AppendEndpoints(out, "udp", p.TunnelEndpoints);
  AppendEndpoints(out, "tcp", p.RelayEndpoints);
  AppendEndpoints(out, "tcp", p.ControlEndpoints);
  return out;
}

bool Expressible(const net::AddrPort& ep) {
  return ep.IsValid() && ep.Addr().Zone().empty() && ep.Port() != 0;
}

bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace qv::netguard
