#include "internal/daemon/allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace qv::daemon {
namespace {

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Keeps the compiler from dropping an allocation that is only written and freed.
void Keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// A map's temporaries: large blocks, touched and freed while something allocated after them
// lives on, so that they are not at the end of a heap where freeing would shrink it anyway.
TEST(AllocatorTest, LargeTemporariesAreGivenBackAfterAnEarlierLargeFree) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the settings are glibc's";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator replaces glibc's and keeps freed blocks on purpose";
#endif
  limitRetainedHeap();
  constexpr size_t kMiB = 1024 * 1024;
  // Freeing a large mapped block is what makes glibc raise its threshold on its own.
  void* earlier = std::malloc(8 * kMiB);
  std::memset(earlier, 1, 8 * kMiB);
  Keep(earlier);
  std::free(earlier);

  const size_t before = ResidentBytes();
  std::vector<void*> blocks;
  for (int i = 0; i < 12; ++i) {
    void* b = std::malloc(2 * kMiB);
    std::memset(b, 1, 2 * kMiB);
    Keep(b);
    blocks.push_back(b);
  }
  void* after_them = std::malloc(64);
  Keep(after_them);
  EXPECT_GE(ResidentBytes(), before + 16 * kMiB);
  for (void* b : blocks) std::free(b);
  const size_t left = ResidentBytes();
  std::free(after_them);
  EXPECT_LT(left, before + 4 * kMiB) << "still resident: " << (left - before) / kMiB << " MiB";
}

}  // namespace
}  // namespace qv::daemon
