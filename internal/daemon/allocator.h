// How much freed memory the daemon's process keeps resident.
#pragma once

#include <cstddef>

namespace qv::daemon {

// Blocks from this size up are mapped on their own and given back to the system when freed. A
// map's texts and copies are far larger; at glibc's initial 128 KiB, parsing a 1,000-peer map
// took twice as long, faulting in its mid-sized blocks afresh every time.
inline constexpr size_t kHeapMapThreshold = 1024 * 1024;
// Heaps that threads allocate from; more of them only hold more freed memory apart.
inline constexpr int kHeapArenas = 2;

// Sets the process allocator so that what a large map leaves behind (its JSON text, the encoded
// cache copy, the parse tree) does not stay resident after it is freed. glibc raises its mapping
// threshold after each large block it frees, up to 32 MiB, so without this every later map's
// temporaries land in heaps that keep their pages; and each of up to eight heaps per core holds
// its own freed pages. Call once, early in main, before threads start. Does nothing where the
// allocator has no such settings.
void limitRetainedHeap();

}  // namespace qv::daemon
