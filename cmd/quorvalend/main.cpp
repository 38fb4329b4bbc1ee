#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorvalend/entry.h"
#include "internal/daemon/allocator.h"

int main(int argc, char** argv) {
  qv::daemon::limitRetainedHeap();
  const std::vector<std::string> args(argv, argv + argc);
  const int status = qv::quorvalend::RunMain(args, qv::quorvalend::RealDeps());
  std::cerr.flush();
  std::fflush(nullptr);
  // The signal watcher may still run: leave without static destructors.
  std::_Exit(status);
}
