// Runs every file of each registered target's corpus (corpus/<target>/ below the folder given)
// through the target, so the seeds and every reproducer kept there replay in each build and
// sanitizer tree. A target without a corpus folder, or with an empty one, fails the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> [target]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string only = argc == 3 ? argv[2] : "";
  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  size_t files = 0;
  for (const qv::fuzz::Target& t : qv::fuzz::Registry()) {
    if (!only.empty() && only != t.name) continue;
    const fs::path dir = root / t.name;
    std::error_code ec;
    std::vector<fs::path> inputs;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) inputs.push_back(e.path());
    }
    if (ec || inputs.empty()) {
      std::fprintf(stderr, "replay: %s: no corpus in %s\n", t.name, dir.c_str());
      ++failed;
      continue;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& p : inputs) {
      // Named first, so a failed check's abort follows the file it came from.
      std::fprintf(stderr, "replay: %s: %s\n", t.name, p.filename().c_str());
      const std::vector<uint8_t> data = ReadWhole(p);
      t.body(qv::ByteView(data));
    }
    files += inputs.size();
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("replay: %zu targets, %zu files in %.2f s\n", qv::fuzz::Registry().size(), files,
              secs);
  return failed == 0 ? 0 : 1;
}
