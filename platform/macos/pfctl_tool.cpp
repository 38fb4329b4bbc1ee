// pfctl as exit NAT runs it: -e; -d; -f - (the main rule set on standard input).
// Translate mode keeps pf's state in standin/state/ (pf-enabled while pf is on, pf-main.conf
// the last main rule set loaded) and carries the main rule set out as one nft table, inet
// qv_pf, present only while pf is enabled and replaced in one transaction per load, so no
// packet ever meets a half-loaded rule set.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/bytes.h"
#include "platform/macos/tools.h"
#include "platform/net/ip.h"

namespace qv::macos {

std::string CheckPfctl(const std::vector<std::string>& a) {
  if (a.size() == 1 && (a[0] == "-e" || a[0] == "-d")) return "";
  if (a.size() == 2 && a[0] == "-f" && a[1] == "-") return "";
  return "only -e, -d and -f - are issued";
}

namespace {

constexpr std::string_view kAltq = "No ALTQ support in kernel\nALTQ related functions disabled\n";
constexpr std::string_view kTable = "inet qv_pf";

// The anchor lines of the system's own rule set, which load Apple's anchors again; they carry
// no rule of their own here.
constexpr std::string_view kAnchorLines[] = {
    R"(scrub-anchor "com.apple/*")", R"(nat-anchor "com.apple/*")",
    R"(rdr-anchor "com.apple/*")",   R"(dummynet-anchor "com.apple/*")",
    R"(anchor "com.apple/*")",       R"(load anchor "com.apple" from "/etc/pf.anchors/com.apple")",
};

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A rule set in nft's words, or the first line pf would not take.
struct Compiled {
  std::vector<std::string> nat;  // postrouting rules
  int bad_line = 0;              // 1-based; 0 when every line compiled
  std::string why;
};

// "nat on IF inet from P to any -> (IF)": translate P leaving on IF to IF's current address.
bool NatLine(const std::vector<std::string>& f, Compiled& c) {
  if (f.size() != 10 || f[0] != "nat" || f[1] != "on" || f[3] != "inet" || f[4] != "from" ||
      f[6] != "to" || f[7] != "any" || f[8] != "->") {
    return false;
  }
  const std::string& iface = f[2];
  if (!ValidInterfaceName(iface) || f[9] != "(" + iface + ")") return false;
  auto p = net::ParsePrefix(f[5]);
  if (!p.ok() || !p->Addr().Is4()) return false;
  c.nat.push_back(StrCat("oifname \"", iface, "\" ip saddr ", p->Masked().String(), " masquerade"));
  return true;
}

Compiled Compile(std::string_view text) {
  Compiled c;
  int n = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++n;
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    bool anchor = false;
    for (auto a : kAnchorLines) anchor = anchor || line == a;
    if (anchor || NatLine(Fields(line), c)) continue;
    c.bad_line = n;
    c.why = StrCat("line ", n, " is no rule the daemon writes: \"", line, "\"");
    return c;
  }
  return c;
}

// The transaction that makes the table exactly the compiled rule set.
std::string ReplaceTable(const Compiled& c) {
  std::string s = StrCat("table ", kTable, "\ndelete table ", kTable, "\ntable ", kTable, " {\n");
  if (!c.nat.empty()) {
    s += "  chain nat_postrouting {\n    type nat hook postrouting priority srcnat; policy "
         "accept;\n";
    for (const auto& r : c.nat) s += "    " + r + "\n";
    s += "  }\n";
  }
  s += "}\n";
  return s;
}

std::string DeleteTable() { return StrCat("table ", kTable, "\ndelete table ", kTable, "\n"); }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WriteText(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.good()) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool Nft(Translation& t, const std::string& text) {
  const IpRun& r = RunNft(t, text);
  if (r.exit == 0) return true;
  t.unexpected = "nft failed: " + r.output;
  return false;
}

}  // namespace

Translation TranslatePfctl(const ToolCall& call) {
  Translation t;
  const auto& a = call.args;
  const std::string enabled_file = call.state_dir + "/pf-enabled";
  const std::string main_file = call.state_dir + "/pf-main.conf";
  const bool enabled = Exists(enabled_file);
  if (a[0] == "-e") {
    if (enabled) {
      t.err = "pfctl: pf already enabled\n";
      t.exit = 1;
      return t;
    }
    if (!Nft(t, ReplaceTable(Compile(ReadText(main_file))))) return t;
    if (!WriteText(enabled_file, "")) {
      t.unexpected = StrCat("write ", enabled_file, ": ", std::strerror(errno));
      return t;
    }
    t.err = StrCat(kAltq, "pf enabled\n");
    return t;
  }
  if (a[0] == "-d") {
    if (!enabled) {
      t.err = "pfctl: pf not enabled\n";
      t.exit = 1;
      return t;
    }
    if (!Nft(t, DeleteTable())) return t;
    ::unlink(enabled_file.c_str());
    t.err = StrCat(kAltq, "pf disabled\n");
    return t;
  }
  const std::string text = call.input.value_or("");
  Compiled c = Compile(text);
  if (c.bad_line > 0) {
    t.err = StrCat("stdin:", c.bad_line, ": syntax error\n",
                   "pfctl: Syntax error in config file: pf rules not loaded\n");
    t.exit = 1;
    t.refused = c.why;
    return t;
  }
  if (enabled && !Nft(t, ReplaceTable(c))) return t;
  if (!WriteText(main_file, text)) {
    t.unexpected = StrCat("write ", main_file, ": ", std::strerror(errno));
    return t;
  }
  t.err = std::string(kAltq);
  return t;
}

}  // namespace qv::macos
