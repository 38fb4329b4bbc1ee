// Carrying a macOS call out on Linux: the `ip` runs it took, for the call log, and what the Mac
// tool would have printed.
#pragma once

#include <string>
#include <vector>

namespace qv::macos {

inline constexpr const char* kIpPath = "/usr/sbin/ip";

struct IpRun {
  std::vector<std::string> args;
  int exit = 0;
  std::string output;  // ip's standard output and standard error
};

struct Translation {
  std::string out, err;
  int exit = 0;
  std::vector<IpRun> ip;  // every ip command run, in order
  // Set when ip answered in a way the stand-in cannot turn into a Mac answer (exit 96).
  std::string unexpected;
};

// Runs ip with args (bounded), records it in t and returns its run.
const IpRun& RunIp(Translation& t, std::vector<std::string> args);

// Per tool, in its handler file; args passed the tool's check.
Translation TranslateRoute(const std::vector<std::string>& args);
Translation TranslateIfconfig(const std::vector<std::string>& args);

}  // namespace qv::macos
