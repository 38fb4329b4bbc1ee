#include "platform/macos/pf_rules.h"

#include <initializer_list>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"
#include "platform/macos/tools.h"
#include "platform/net/ip.h"

namespace qv::macos {
namespace {

// The anchor lines of the system's own rule set, which load Apple's anchors again; they carry
// no rule of their own here.
constexpr std::string_view kAnchorLines[] = {
    R"(scrub-anchor "com.apple/*")", R"(nat-anchor "com.apple/*")",
    R"(rdr-anchor "com.apple/*")",   R"(dummynet-anchor "com.apple/*")",
    R"(anchor "com.apple/*")",       R"(load anchor "com.apple" from "/etc/pf.anchors/com.apple")",
};

using Fields = std::vector<std::string>;

Fields Split(std::string_view line) {
  Fields out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Is(const Fields& f, std::initializer_list<std::string_view> want) {
  if (f.size() != want.size()) return false;
  size_t i = 0;
  for (std::string_view w : want) {
    if (!w.empty() && f[i] != w) return false;
    ++i;
  }
  return true;
}

// "nat on IF inet from P to any -> (IF)": translate P leaving on IF to IF's current address.
bool NatLine(const Fields& f, PfRuleSet& c) {
  if (!Is(f, {"nat", "on", "", "inet", "from", "", "to", "any", "->", ""})) return false;
  const std::string& iface = f[2];
  if (!ValidInterfaceName(iface) || f[9] != "(" + iface + ")") return false;
  auto p = net::ParsePrefix(f[5]);
  if (!p.ok() || !p->Addr().Is4()) return false;
  c.nat.push_back(StrCat("oifname \"", iface, "\" ip saddr ", p->Masked().String(), " masquerade"));
  return true;
}

std::string_view Family(const net::IPAddr& a) { return a.Is4() ? "ip" : "ip6"; }

// A pass line of the kill switch as the accept it compiles to; "" for any other line.
std::string PassRule(const Fields& f) {
  if (Is(f, {"pass", "out", "on", "", "all", "no", "state"})) {
    if (!ValidInterfaceName(f[3])) return "";
    return StrCat("oifname \"", f[3], "\" accept");
  }
  if (Is(f, {"pass", "out", "to", "", "no", "state"})) {
    auto p = net::ParsePrefix(f[3]);
    if (!p.ok()) return "";
    return StrCat(Family(p->Addr()), " daddr ", p->Masked().String(), " accept");
  }
  if (Is(f, {"pass", "out", "proto", "", "to", "", "port", "", "no", "state"})) {
    if (f[3] != "udp" && f[3] != "tcp") return "";
    auto a = net::ParseAddr(f[5]);
    auto port = net::ParsePort(f[7]);
    // nft has no zones; the daemon never writes one.
    if (!a.ok() || !a->Zone().empty() || !port.ok() || *port == 0) return "";
    return StrCat(Family(*a), " daddr ", a->String(), " ", f[3], " dport ", *port, " accept");
  }
  return "";
}

}  // namespace

PfRuleSet CompilePf(std::string_view text) {
  PfRuleSet c;
  int n = 0;
  auto refuse = [&](std::string_view line, std::string_view what) {
    c.bad_line = n;
    c.why = StrCat("line ", n, " ", what, ": \"", line, "\"");
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++n;
    std::string_view line = Trim(raw, kSpaceTabCR);
    if (line.empty() || line.front() == '#') continue;
    bool anchor = false;
    for (auto a : kAnchorLines) anchor = anchor || line == a;
    Fields f = Split(line);
    if (anchor || NatLine(f, c) || Is(f, {"set", "block-policy", "drop"})) continue;
    if (Is(f, {"set", "skip", "on", "lo0"})) {
      c.filter.insert(c.filter.begin(), "oifname \"lo\" accept");
      continue;
    }
    if (Is(f, {"block", "out", "all"})) {
      // Passes come only after the block, so a second block would undo them (the last match
      // wins): never the daemon's order.
      if (c.blocks) {
        refuse(line, "blocks again");
        return c;
      }
      c.blocks = true;
      continue;
    }
    if (std::string rule = PassRule(f); !rule.empty()) {
      if (!c.blocks) {
        refuse(line, "passes before the block");
        return c;
      }
      c.filter.push_back(std::move(rule));
      continue;
    }
    refuse(line, "is no rule the daemon writes");
    return c;
  }
  // Without a block nothing is dropped, so skipping an interface changes nothing.
  if (!c.blocks) c.filter.clear();
  return c;
}

std::string PfReplaceTable(const PfRuleSet& c) {
  // The chains stay and only their rules are replaced: deleting and adding a drop-policy base
  // chain in one transaction hooks the new chain with policy accept for a moment of the commit,
  // and packets slip out then.
  std::string s = StrCat("table ", kPfTable, " {\n",
                         "  chain nat_postrouting {\n"
                         "    type nat hook postrouting priority srcnat; policy accept;\n  }\n",
                         "  chain filter_output {\n"
                         "    type filter hook output priority filter; policy ",
                         c.blocks ? "drop" : "accept", ";\n  }\n}\n");
  s += StrCat("flush chain ", kPfTable, " nat_postrouting\n");
  s += StrCat("flush chain ", kPfTable, " filter_output\n");
  for (const auto& r : c.nat) s += StrCat("add rule ", kPfTable, " nat_postrouting ", r, "\n");
  for (const auto& r : c.filter) s += StrCat("add rule ", kPfTable, " filter_output ", r, "\n");
  return s;
}

std::string PfDeleteTable() {
  return StrCat("table ", kPfTable, "\ndelete table ", kPfTable, "\n");
}

}  // namespace qv::macos
