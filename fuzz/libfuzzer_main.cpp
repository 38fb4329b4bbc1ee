// The libFuzzer entry of a program built from one target's source.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qv::fuzz::Body body = [] {
    auto& targets = qv::fuzz::Registry();
    if (targets.size() != 1) {
      std::fprintf(stderr, "a fuzz program holds exactly one target, this one %zu\n",
                   targets.size());
      std::abort();
    }
    return targets.front().body;
  }();
  body(qv::ByteView(data, size));
  return 0;
}
