// Carrying a macOS call out on Linux: the `ip` runs it took, for the call log, and what the Mac
// tool would have printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::macos {

inline constexpr const char* kIpPath = "/usr/sbin/ip";

inline constexpr const char* kNftPath = "/usr/sbin/nft";

// The path of a run that is carried out in-process over rtnetlink instead of by ip (route's
// changes and look-ups); its arguments are those of the ip command it stands for.
inline constexpr const char* kRtnetlinkPath = "rtnetlink";

struct IpRun {
  std::vector<std::string> args;
  std::string path = kIpPath;  // the program: ip, nft for rule sets, or kRtnetlinkPath
  int exit = 0;
  std::string output;  // ip's standard output and standard error
};

struct Translation {
  std::string out, err;
  int exit = 0;
  std::vector<IpRun> ip;  // every ip command run, in order
  // Set when ip answered in a way the stand-in cannot turn into a Mac answer (exit 96).
  std::string unexpected;
  // Set when the input (a rule set) holds a form the daemon never issues; the call still
  // answers as the Mac tool would, and the reason lands in standin/refused.
  std::string refused;
};

// A checked call as translate mode sees it.
struct ToolCall {
  const std::vector<std::string>& args;
  const std::optional<std::string>& input;  // standard input, for tools that read it
  const std::string& state_dir;             // standin/state of the tool folder
};

// Runs ip with args (bounded), records it in t and returns its run.
const IpRun& RunIp(Translation& t, std::vector<std::string> args);
// Records a run carried out over rtnetlink (args: the ip command it stands for, exit and output:
// what that command would have given) and returns it.
const IpRun& RecordNetlink(Translation& t, std::vector<std::string> args, int exit,
                           std::string output);
// Loads an nft rule set (`nft -f -` with text on standard input), recorded the same way.
const IpRun& RunNft(Translation& t, const std::string& text);

// Per tool, in its handler file; args passed the tool's check.
Translation TranslateRoute(const ToolCall& call);
Translation TranslateIfconfig(const ToolCall& call);
Translation TranslatePfctl(const ToolCall& call);
Translation TranslateScutil(const ToolCall& call);
Translation TranslateNetworksetup(const ToolCall& call);
Translation TranslateIpconfig(const ToolCall& call);
Translation TranslateSysctl(const ToolCall& call);
// Tools whose effect a test cannot observe (cache flushes, signals): logged, never carried out.
Translation TranslateRecordOnly(const ToolCall& call);

}  // namespace qv::macos
