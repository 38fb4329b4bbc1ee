#include "fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>

namespace qv::fuzz {

std::vector<Target>& Registry() {
  static std::vector<Target> targets;
  return targets;
}

void Fail(const char* file, int line, std::string_view why) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %.*s\n", file, line,
               static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace qv::fuzz
