// pfctl as exit NAT and the kill switch run it: -e and -E; -d; -s info; -f - (the main rule set
// on standard input), -f /etc/pf.conf (the system's own rule set) and -f of the kill switch's
// rule file; -E -f of that file and -d -f /etc/pf.conf in one run. Translate mode keeps pf's
// state in standin/state/ (pf-enabled while pf is on, pf-main.conf the last main rule set
// loaded, pf.conf the system's own rule set, empty unless a test writes one) and carries the main
// rule set out as one nft table, present only while pf is enabled and replaced in one transaction
// per load, so no packet ever meets a half-loaded rule set.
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

// pfctl's own order within one run: -d first, then the load, -e or -E last, so `-E -f file`
// switches pf on with the file's rules and `-d -f /etc/pf.conf` leaves the system's rules loaded
// behind a disabled pf. A failed step makes the run exit 1 without stopping the steps after it.
struct PfctlRun {
  bool disable = false;
  std::optional<std::string> load;    // the -f operand
  std::optional<std::string> enable;  // "-e" or "-E"
};

std::optional<PfctlRun> ParsePfctl(const std::vector<std::string>& a) {
  PfctlRun r;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] == "-e" || a[i] == "-E") && !r.enable) {
      r.enable = a[i];
    } else if (a[i] == "-d" && !r.disable) {
      r.disable = true;
    } else if (a[i] == "-f" && !r.load && i + 1 < a.size()) {
      r.load = a[++i];
    } else {
      return std::nullopt;
    }
  }
  return r;
}

// The forms the daemon issues: exit NAT's -f - and -e, the kill switch's -s info, -E and rule
// file, the restore's -f /etc/pf.conf and -d, and the kill switch's two joined runs: its rule
// file loaded and pf switched on, pf switched off and the system's rules loaded.
bool Issued(const PfctlRun& r) {
  const bool system = r.load == kSystemRules;
  const bool killswitch = r.load && KillSwitchFile(*r.load);
  if (!r.disable && !r.enable) return r.load && (*r.load == "-" || system || killswitch);
  if (!r.load) return r.disable != r.enable.has_value();
  if (r.disable) return !r.enable && system;
  return r.enable == "-E" && killswitch;
}

// Appends one step's output to the run's.
void Step(Translation& run, Translation step) {
  run.out += step.out;
  // pfctl warns about ALTQ once per run.
  if (step.err.starts_with(kAltq) && run.err.find(kAltq) != std::string::npos) {
    step.err.erase(0, kAltq.size());
  }
  run.err += step.err;
  if (step.exit != 0) run.exit = step.exit;
  for (auto& ip : step.ip) run.ip.push_back(std::move(ip));
  if (run.unexpected.empty()) run.unexpected = step.unexpected;
  if (run.refused.empty()) run.refused = step.refused;
}

Translation Disable(const std::string& enabled_file) {
  Translation t;
  if (!Exists(enabled_file)) {
    t.err = "pfctl: pf not enabled\n";
    t.exit = 1;
    return t;
  }
  if (!Nft(t, PfDeleteTable())) return t;
  ::unlink(enabled_file.c_str());
  t.err = StrCat(kAltq, "pf disabled\n");
  return t;
}

Translation EnableRun(const std::string& flag, const std::string& enabled_file,
                      const std::string& main_file) {
  Translation t;
  const bool enabled = Exists(enabled_file);
  if (flag == "-e") {
    if (enabled) {
      t.err = "pfctl: pf already enabled\n";
      t.exit = 1;
      return t;
    }
    if (!Enable(t, enabled_file, main_file)) return t;
    t.err = StrCat(kAltq, "pf enabled\n");
    return t;
  }
  // Takes a reference on pf, which succeeds whether or not pf already runs.
  if (!enabled && !Enable(t, enabled_file, main_file)) return t;
  t.err = StrCat(kAltq, "pf enabled\n");
  t.out = StrCat("Token : ", Token(), "\n");
  return t;
}

Translation Load(const ToolCall& call, const std::string& path, const std::string& enabled_file,
                 const std::string& main_file) {
  Translation t;
  // The system's rule set comes from the folder's state, never from the host.
  std::string label = path == "-" ? "stdin" : path;
  std::optional<std::string> text;
  if (path == "-") {
    text = call.input.value_or("");
  } else if (path == kSystemRules) {
    text = ReadText(call.state_dir + "/pf.conf").value_or("");
  } else {
    text = ReadText(path);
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
  if (Exists(enabled_file) && !Nft(t, PfReplaceTable(c))) return t;
  if (!WriteText(main_file, *text)) {
    t.unexpected = StrCat("write ", main_file, ": ", std::strerror(errno));
    return t;
  }
  t.err = std::string(kAltq);
  return t;
}

}  // namespace

std::string CheckPfctl(const std::vector<std::string>& a) {
  if (a.size() == 2 && a[0] == "-s" && a[1] == "info") return "";
  if (auto r = ParsePfctl(a); r && Issued(*r)) return "";
  return "only -e, -E, -d, -s info, -f -, -f /etc/pf.conf, -f of the kill switch's rule file, "
         "-E -f of that file and -d -f /etc/pf.conf are issued";
}

Translation TranslatePfctl(const ToolCall& call) {
  const std::string enabled_file = call.state_dir + "/pf-enabled";
  const std::string main_file = call.state_dir + "/pf-main.conf";
  if (call.args[0] == "-s") {
    Translation t;
    t.out = Info(Exists(enabled_file));
    t.err = std::string(kAltq);
    return t;
  }
  const PfctlRun r = *ParsePfctl(call.args);
  Translation run;
  if (r.disable) Step(run, Disable(enabled_file));
  if (r.load && run.unexpected.empty()) {
    Step(run, Load(call, *r.load, enabled_file, main_file));
  }
  if (r.enable && run.unexpected.empty()) {
    Step(run, EnableRun(*r.enable, enabled_file, main_file));
  }
  return run;
}

}  // namespace qv::macos
