// killall as the resolver takeover runs it: -HUP mDNSResponder. Only recorded, in every mode:
// the stand-in never signals a process.
#include "platform/macos/tools.h"

namespace qv::macos {

std::string CheckKillall(const std::vector<std::string>& a) {
  return a.size() == 2 && a[0] == "-HUP" && a[1] == "mDNSResponder"
             ? ""
             : "only -HUP mDNSResponder is issued";
}

}  // namespace qv::macos
