// pfctl as exit NAT and the kill switch run it: -e and -E; -d; -s info; -f - (the main rule set
// on standard input), -f /etc/pf.conf (the system's own rule set) and -f of the kill switch's
// rule file. Translate mode keeps pf's state in standin/state/ (pf-enabled while pf is on,
// pf-main.conf the last main rule set loaded, pf.conf the system's own rule set, empty unless a
// test writes one) and carries the main rule set out as one nft table, present only while pf is
// enabled and replaced in one transaction per load, so no packet ever meets a half-loaded rule
// set.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/base/bytes.h"
#include "platform/macos/pf_rules.h"
#include "platform/macos/tools.h"

namespace qv::macos {
namespace {

constexpr std::string_view kAltq = "No ALTQ support in kernel\nALTQ related functions disabled\n";
constexpr std::string_view kSystemRules = "/etc/pf.conf";
// The only rule file besides the system's that the daemon loads by name.
constexpr std::string_view kKillSwitchFile = "/quorvalen-killswitch.pf.conf";

bool KillSwitchFile(const std::string& path) {
  return path.size() > kKillSwitchFile.size() && path.front() == '/' &&
         path.ends_with(kKillSwitchFile) && path.find("/../") == std::string::npos;
}

// `pfctl -s info` as a Mac prints it (layout from pfctl's manual page); pf keeps no counters
// here.
std::string Info(bool enabled) {
  std::string s = StrCat("Status: ", enabled ? "Enabled" : "Disabled",
                         " for 0 days 00:00:07           Debug: Urgent\n\n");
  s += "State Table                          Total             Rate\n";
  s += "  current entries                        0               \n";
  for (const char* row : {"searches", "inserts", "removals"}) {
    s += StrCat("  ", row, std::string(37 - std::strlen(row), ' '), "0            0.0/s\n");
  }
  s += "Counters\n";
  for (const char* row :
       {"match", "bad-offset", "fragment", "short", "normalize", "memory", "bad-timestamp",
        "congestion", "ip-option", "proto-cksum", "state-mismatch", "state-insert", "state-limit",
        "src-limit", "synproxy"}) {
    s += StrCat("  ", row, std::string(37 - std::strlen(row), ' '), "0            0.0/s\n");
  }
  return s;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The whole file; nullopt with errno set when it cannot be opened.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) return std::nullopt;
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

// Switches pf on: the table of the last main rule set loaded appears.
bool Enable(Translation& t, const std::string& enabled_file, const std::string& main_file) {
  if (!Nft(t, PfReplaceTable(CompilePf(ReadText(main_file).value_or(""))))) return false;
  if (!WriteText(enabled_file, "")) {
    t.unexpected = StrCat("write ", enabled_file, ": ", std::strerror(errno));
    return false;
  }
  return true;
}

uint64_t Token() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

std::string CheckPfctl(const std::vector<std::string>& a) {
  if (a.size() == 1 && (a[0] == "-e" || a[0] == "-E" || a[0] == "-d")) return "";
  if (a.size() == 2 && a[0] == "-s" && a[1] == "info") return "";
  if (a.size() == 2 && a[0] == "-f" &&
      (a[1] == "-" || a[1] == kSystemRules || KillSwitchFile(a[1]))) {
    return "";
  }
  return "only -e, -E, -d, -s info, -f -, -f /etc/pf.conf and -f of the kill switch's rule "
         "file are issued";
}

Translation TranslatePfctl(const ToolCall& call) {
  Translation t;
  const auto& a = call.args;
  const std::string enabled_file = call.state_dir + "/pf-enabled";
  const std::string main_file = call.state_dir + "/pf-main.conf";
  const bool enabled = Exists(enabled_file);
  if (a[0] == "-s") {
    t.out = Info(enabled);
    t.err = std::string(kAltq);
    return t;
  }
  if (a[0] == "-e") {
    if (enabled) {
      t.err = "pfctl: pf already enabled\n";
      t.exit = 1;
      return t;
    }
    if (!Enable(t, enabled_file, main_file)) return t;
    t.err = StrCat(kAltq, "pf enabled\n");
    return t;
  }
  if (a[0] == "-E") {
    // Takes a reference on pf, which succeeds whether or not pf already runs.
    if (!enabled && !Enable(t, enabled_file, main_file)) return t;
    t.err = StrCat(kAltq, "pf enabled\n");
    t.out = StrCat("Token : ", Token(), "\n");
    return t;
  }
  if (a[0] == "-d") {
    if (!enabled) {
      t.err = "pfctl: pf not enabled\n";
      t.exit = 1;
      return t;
    }
    if (!Nft(t, PfDeleteTable())) return t;
    ::unlink(enabled_file.c_str());
    t.err = StrCat(kAltq, "pf disabled\n");
    return t;
  }
  // -f: the system's rule set comes from the folder's state, never from the host.
  std::string label = a[1] == "-" ? "stdin" : a[1];
  std::optional<std::string> text;
  if (a[1] == "-") {
    text = call.input.value_or("");
  } else if (a[1] == kSystemRules) {
    text = ReadText(call.state_dir + "/pf.conf").value_or("");
  } else {
    text = ReadText(a[1]);
    if (!text) {
      t.err = StrCat("pfctl: cannot open the main config file!: ", std::strerror(errno), "\n",
                     "pfctl: Syntax error in config file: pf rules not loaded\n");
      t.exit = 1;
      return t;
    }
  }
  PfRuleSet c = CompilePf(*text);
  if (c.bad_line > 0) {
    t.err = StrCat(label, ":", c.bad_line, ": syntax error\n",
                   "pfctl: Syntax error in config file: pf rules not loaded\n");
    t.exit = 1;
    t.refused = StrCat(label, ": ", c.why);
    return t;
  }
  if (enabled && !Nft(t, PfReplaceTable(c))) return t;
  if (!WriteText(main_file, *text)) {
    t.unexpected = StrCat("write ", main_file, ": ", std::strerror(errno));
    return t;
  }
  t.err = std::string(kAltq);
  return t;
}

}  // namespace qv::macos
