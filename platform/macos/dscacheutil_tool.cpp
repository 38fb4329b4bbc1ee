// dscacheutil as the resolver takeover runs it: -flushcache. Only recorded, in every mode.
#include "platform/macos/tools.h"

namespace qv::macos {

std::string CheckDscacheutil(const std::vector<std::string>& a) {
  return a.size() == 1 && a[0] == "-flushcache" ? "" : "only -flushcache is issued";
}

}  // namespace qv::macos
