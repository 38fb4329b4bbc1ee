/*
 * Opens one state-directory file for a bounded read. Open accepts only a regular file, checked
 * with fstat on the descriptor it already holds, so the file checked is the file read. Secure
 * narrows the mode through that same descriptor, and Read takes at most limit + 1 bytes and wipes
 * its buffers. statePath joins a folder and a file name.
 */
#include "internal/daemon/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "platform/base/bytes.h"
#include "platform/crypto/constant_time.h"

namespace qv::daemon {

Result<StateFile> StateFile::Open(std::string path) {
  // O_NONBLOCK so that opening a FIFO returns at once; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    // ENOENT gets its own kNotFound error so callers can tell a missing file from other failures.
    if (e == ENOENT) {
      return Error::New(StrCat("open ", path, ": no such file or directory"), ErrorKind::kNotFound);
    }
    return Error::FromErrno(e, "open " + path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::FromErrno(e, "stat " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New(StrCat("open ", path, ": not a regular file"));
  }
  // size_ records the size at opening and only sizes the read buffer; Read does not trust it.
  return StateFile(fd, std::move(path), static_cast<size_t>(st.st_size));
}

StateFile::StateFile(StateFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

StateFile::~StateFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error StateFile::Secure() const {
  if (::fchmod(fd_, 0600) != 0) return Error::FromErrno(errno, "chmod " + path_);
  return {};
}

Result<std::string> StateFile::Read(size_t limit) const {
  std::string out;
  // Reserved up front so that no partial copy of a secret is left behind in freed memory.
  out.reserve(std::min(size_, limit) + 1);
  char buf[65536];
  Error err;
  // Each read asks only for what would bring out to limit + 1. With limit 2 on a 3-byte file, the
  // loop reads 3 bytes and stops, so the caller sees the file is too large.
  while (out.size() <= limit) {
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno(errno, "read " + path_);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The stack buffer is wiped on every path, and on error the partial result is wiped too.
  crypto::SecureZero({reinterpret_cast<uint8_t*>(buf), sizeof buf});
  if (!err.ok()) {
    crypto::SecureZero(out);
    return err;
  }
  return out;
}

std::string statePath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  // A slash is added only when missing, so "d" and "d/" both give "d/name". An empty dir gives the
  // bare name.
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace qv::daemon
