// Crash-safe file writes: a reader sees the old file or the new one, never a mixture.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace qv::atomicfile {

// kSynced writes reach the disk before the call returns and survive a power loss. kUnsynced ones
// skip the syncs and stay all-or-nothing for every other process, but not across a crash of the
// machine: for files that describe state which a restart clears anyway.
enum class Durability { kSynced, kUnsynced };

// Replaces the file at path with data, mode 0600. The data goes to a new temporary file
// ".<base>.tmp-<random>" in the same directory, which is synced (kSynced) and then renamed over
// path; the directory is synced last (kSynced). A failure before the rename removes the temporary
// file and leaves path untouched; a failed directory sync is returned although the new file is in
// place.
Error WriteFile(std::string_view path, ByteView data, Durability d = Durability::kSynced);
inline Error WriteFile(std::string_view path, std::string_view data,
                       Durability d = Durability::kSynced) {
  return WriteFile(path, AsBytes(data), d);
}

// Makes a directory's entries (creations, renames, removals) durable.
Error SyncDir(std::string_view dir);

// Creates path with data, mode 0600, only when nothing exists there: never replaces a file and
// never leaves a partial one at path, even when the process dies midway. When path exists the
// error satisfies IsErrno(EEXIST) and the existing file is untouched.
Error CreateExclusive(std::string_view path, ByteView data, Durability d = Durability::kSynced);
inline Error CreateExclusive(std::string_view path, std::string_view data,
                             Durability d = Durability::kSynced) {
  return CreateExclusive(path, AsBytes(data), d);
}

}  // namespace qv::atomicfile
