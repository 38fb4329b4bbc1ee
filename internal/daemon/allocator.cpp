#include "internal/daemon/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv::daemon {

void limitRetainedHeap() {
#if defined(__GLIBC__)
  // Setting the threshold explicitly also turns off its adjustment (and the trim threshold's).
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMapThreshold));
  (void)::mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

}  // namespace qv::daemon
