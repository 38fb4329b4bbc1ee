// Crash-safe file writes: a reader sees the old file or the new one, never a mixture.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace qv::atomicfile {

// Replaces the file at path with data, mode 0600. The data goes to a new temporary file
// ".<base>.tmp-<random>" in the same directory, which is synced and then renamed over path; the
// directory is synced last. A failure before the rename removes the temporary file and leaves
// path untouched; a failed directory sync is returned although the new file is in place.
Error WriteFile(std::string_view path, ByteView data);
inline Error WriteFile(std::string_view path, std::string_view data) {
  return WriteFile(path, AsBytes(data));
}

// Makes a directory's entries (creations, renames, removals) durable.
Error SyncDir(std::string_view dir);

// Creates path with data, mode 0600, only when nothing exists there: never replaces a file and
// never leaves a partial one at path, even when the process dies midway. When path exists the
// error satisfies IsErrno(EEXIST) and the existing file is untouched.
Error CreateExclusive(std::string_view path, ByteView data);
inline Error CreateExclusive(std::string_view path, std::string_view data) {
  return CreateExclusive(path, AsBytes(data));
}

}  // namespace qv::atomicfile
