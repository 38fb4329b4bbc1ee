/*
 * Builds the fixed table of tool rows once, on first call, and returns that same vector each time.
 * FindTool walks the table in order, returns the first row whose macOS path ends argv0, and splits
 * off the folder in front of that path.
 */
#include "platform/macos/tools.h"

namespace qv::macos {

const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools = {
      {"/sbin/ifconfig", false, CheckIfconfig, TranslateIfconfig},
      {"/sbin/route", false, CheckRoute, TranslateRoute, nullptr, true},
      {"/usr/sbin/ioreg", false, CheckIoreg, nullptr, AnswerIoreg},
      {"/sbin/pfctl", true, CheckPfctl, TranslatePfctl},
      {"/usr/sbin/scutil", false, CheckScutil, TranslateScutil},
      {"/usr/sbin/networksetup", false, CheckNetworksetup, TranslateNetworksetup},
      {"/usr/sbin/ipconfig", false, CheckIpconfig, TranslateIpconfig},
      {"/usr/sbin/sysctl", false, CheckSysctl, TranslateSysctl},
      {"/usr/bin/dscacheutil", false, CheckDscacheutil, TranslateRecordOnly},
      {"/usr/bin/killall", false, CheckKillall, TranslateRecordOnly},
  };
  return tools;
}

const Tool* FindTool(std::string_view argv0, std::string* folder) {
  for (const auto& t : Tools()) {
    // argv0 must be strictly longer than the path, so a bare "/sbin/route" matches no row and the
    // folder returned is never empty.
    if (argv0.size() <= t.path.size() || !argv0.ends_with(t.path)) continue;
    // The folder must be a real prefix: the bare macOS path would act on the host's root.
    if (folder) *folder = std::string(argv0.substr(0, argv0.size() - t.path.size()));
    return &t;
  }
  return nullptr;
}

}  // namespace qv::macos
