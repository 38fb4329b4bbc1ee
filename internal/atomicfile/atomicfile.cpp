#include "internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/encoding.h"

namespace qv::atomicfile {
namespace {

// Attempts at finding an unused temporary name before giving up.
constexpr int kMaxNameAttempts = 100;

std::string DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view BaseOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Path(std::string_view s) { return std::string(s); }

// A new file ".<base>.tmp-<random>" beside path, opened for writing with O_EXCL.
Error CreateTemp(std::string_view path, std::string& temp_path, int& fd) {
  const std::string dir = DirOf(path);
  const std::string prefix =
      (path.rfind('/') == std::string_view::npos ? std::string() : dir + (dir == "/" ? "" : "/")) +
      "." + std::string(BaseOf(path)) + ".tmp-";
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    uint8_t suffix[8];
    if (getentropy(suffix, sizeof suffix) != 0) return Error::FromErrno(errno, "getentropy");
    temp_path = prefix + HexEncode(ByteView(suffix, sizeof suffix));
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {};
    if (errno != EEXIST) return Error::FromErrno(errno, "open " + temp_path);
  }
  return Error::FromErrno(EEXIST, "open " + prefix + "*");
}

Error WriteAll(int fd, ByteView data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + name);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes the whole temporary file: mode, data, fsync, close. On failure the file is closed and
// removed.
Error FillTemp(int fd, const std::string& temp_path, ByteView data) {
  Error err;
  // The umask may have narrowed the mode at creation; set it exactly.
  if (::fchmod(fd, 0600) != 0) err = Error::FromErrno(errno, "chmod " + temp_path);
  if (err.ok()) err = WriteAll(fd, data, temp_path);
  if (err.ok() && ::fsync(fd) != 0) err = Error::FromErrno(errno, "sync " + temp_path);
  if (::close(fd) != 0 && err.ok()) err = Error::FromErrno(errno, "close " + temp_path);
  if (!err.ok()) ::unlink(temp_path.c_str());
  return err;
}

}  // namespace

Error SyncDir(std::string_view dir) {
  const std::string d = Path(dir);
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + d);
  Error err;
  if (::fsync(fd) != 0) err = Error::FromErrno(errno, "sync " + d);
  ::close(fd);
  return err;
}

Error WriteFile(std::string_view path, ByteView data) {
  std::string temp_path;
  int fd = -1;
  QV_RETURN_IF_ERROR(CreateTemp(path, temp_path, fd));
  QV_RETURN_IF_ERROR(FillTemp(fd, temp_path, data));
  const std::string target = Path(path);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp_path.c_str());
    return Error::FromErrno(e, "rename " + temp_path + " " + target);
  }
  return SyncDir(DirOf(path));
}

Error CreateExclusive(std::string_view path, ByteView data) {
  std::string temp_path;
  int fd = -1;
  QV_RETURN_IF_ERROR(CreateTemp(path, temp_path, fd));
  QV_RETURN_IF_ERROR(FillTemp(fd, temp_path, data));
  const std::string target = Path(path);
  // link() publishes the complete file under its name, and fails when the name is taken.
  const int rc = ::link(temp_path.c_str(), target.c_str());
  const int e = errno;
  ::unlink(temp_path.c_str());
  if (rc != 0) return Error::FromErrno(e, "link " + temp_path + " " + target);
  return SyncDir(DirOf(path));
}

}  // namespace qv::atomicfile
