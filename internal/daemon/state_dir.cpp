#include "internal/daemon/state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/atomicfile/atomicfile.h"
#include "internal/control/api_error.h"
#include "internal/daemon/state_file.h"
#include "platform/base/bytes.h"
#include "platform/base/utf8.h"
#include "platform/crypto/constant_time.h"

namespace qv::daemon {
namespace {

// Rounds of reading the node key after losing the race to create it. The winner's file is
// complete once its name exists, so a second read normally finds it; a name that exists but
// cannot be read (a dangling link) must not keep the start looping.
constexpr int kMaxKeyAttempts = 3;

// Without trailing slashes, which would make the kernel follow a final symbolic link.
std::string WithoutTrailingSlashes(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// mkdir -p with mode 0700 for every folder it makes.
Error MakeDirs(const std::string& dir) {
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string prefix = at == std::string::npos ? dir : dir.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0) {
      if (errno != EEXIST) return Error::FromErrno(errno, "mkdir " + prefix);
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0) return Error::FromErrno(errno, "mkdir " + prefix);
      if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + prefix);
    }
    if (at == std::string::npos) return {};
  }
}

// Only the last component is checked: a Mac reaches /var through a link of its own.
Error SecureDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error::New(StrCat("secure state directory: ", dir, " is a symbolic link"));
    }
    return Wrap(Error::FromErrno(e, "open " + dir), "secure state directory");
  }
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Wrap(Error::FromErrno(errno, "stat " + dir), "secure state directory");
  } else if (st.st_uid != ::geteuid()) {
    // Whoever owns it could swap the node key under us.
    err = Error::New(StrCat("secure state directory: ", dir, " is owned by uid ", st.st_uid,
                            ", not ", ::geteuid()));
  } else if (::fchmod(fd, 0700) != 0) {
    err = Wrap(Error::FromErrno(errno, "chmod " + dir), "secure state directory");
  }
  ::close(fd);
  return err;
}

enum class KeyLoad { kLoaded, kLostRace };

// Reads node.key, or creates it when missing. kLostRace: another process created it first.
Result<KeyLoad> LoadOrCreateKey(const std::string& path, types::Key& key) {
  auto file = StateFile::Open(path);
  if (!file.ok() && file.error().IsNotFound()) {
    QV_ASSIGN_OR_RETURN(key, types::GenerateKey());
    std::string text = key.String();
    Error err = writeNewKey(path, text);
    crypto::SecureZero(text);
    if (err.IsErrno(EEXIST)) return KeyLoad::kLostRace;
    QV_RETURN_IF_ERROR(err);
    return KeyLoad::kLoaded;
  }
  if (!file.ok()) return Wrap(std::move(file).error(), "read device key");
  auto text = file->Read(kMaxStateFileSize);
  if (!text.ok()) return Wrap(std::move(text).error(), "read device key");
  Error err = file->Secure();
  if (!err.ok()) {
    crypto::SecureZero(*text);
    return Wrap(std::move(err), "secure device key");
  }
  // An unreadable key is never replaced: a new one would silently be a new device.
  auto parsed = text->size() > kMaxStateFileSize ? Result<types::Key>(Error::New("too large"))
                                                 : types::ParseKey(TrimUnicodeSpace(*text));
  crypto::SecureZero(*text);
  if (!parsed.ok() || parsed->IsZero()) {
    return Error::New(
        StrCat("invalid device key ", path, ": refusing to replace the existing identity"));
  }
  key = *parsed;
  return KeyLoad::kLoaded;
}

Result<std::string> ReadTrimmed(std::string_view dir, std::string_view name) {
  QV_ASSIGN_OR_RETURN(std::string text, readOptionalStateFile(statePath(dir, name)));
  return std::string(TrimUnicodeSpace(text));
}

}  // namespace

Result<stateDirLock> lockStateDir(std::string_view dir_arg) {
  const std::string dir = WithoutTrailingSlashes(dir_arg);
  QV_RETURN_IF_ERROR(MakeDirs(dir));
  QV_RETURN_IF_ERROR(SecureDir(dir));
  const std::string path = statePath(dir, kLockFile);
  net::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Wrap(Error::FromErrno(errno, "open " + path), "lock state directory");
  }
  // Not blocking: a second daemon must fail at once, not wait for the first to end.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Error::New(StrCat("state directory ", dir, " is in use by another quorvalend"));
    }
    return Wrap(Error::FromErrno(errno, "flock " + path), "lock state directory");
  }
  return stateDirLock(std::move(fd));
}

Result<persistedState> loadOrCreateState(std::string_view dir_arg) {
  const std::string dir = WithoutTrailingSlashes(dir_arg);
  const std::string key_path = statePath(dir, kNodeKeyFile);
  persistedState st;
  bool loaded = false;
  for (int attempt = 0; attempt < kMaxKeyAttempts && !loaded; ++attempt) {
    QV_RETURN_IF_ERROR(MakeDirs(dir));
    QV_RETURN_IF_ERROR(SecureDir(dir));
    QV_ASSIGN_OR_RETURN(KeyLoad got, LoadOrCreateKey(key_path, st.PrivateKey));
    loaded = got == KeyLoad::kLoaded;
  }
  if (!loaded) {
    return Error::New(StrCat("create device key ", key_path, ": still missing after ",
                             kMaxKeyAttempts, " attempts"));
  }
  QV_ASSIGN_OR_RETURN(st.NodeID, ReadTrimmed(dir, kNodeIDFile));
  QV_ASSIGN_OR_RETURN(st.SessionToken, ReadTrimmed(dir, kSessionTokenFile));
  QV_ASSIGN_OR_RETURN(st.PreferredExit, ReadTrimmed(dir, kPreferredExitFile));
  QV_ASSIGN_OR_RETURN(std::string fallback, ReadTrimmed(dir, kInternetFallbackFile));
  st.InternetFallback = fallback == "true";
  return st;
}

Error writeNewKey(const std::string& path, std::string_view text) {
  // Through a complete temporary file: a plain create-then-write would leave an empty file
  // behind when killed midway, and an empty key file is refused at every later start.
  return atomicfile::CreateExclusive(path, text);
}

Result<std::string> readOptionalStateFile(const std::string& path, size_t limit) {
  auto file = StateFile::Open(path);
  if (!file.ok()) {
    if (file.error().IsNotFound()) return std::string();
    return Wrap(std::move(file).error(), "read state file " + path);
  }
  auto text = file->Read(limit);
  if (!text.ok()) return Wrap(std::move(text).error(), "read state file " + path);
  if (text->size() > limit) {
    crypto::SecureZero(*text);
    return Error::New(StrCat("read state file ", path, ": exceeds ", limit, " bytes"));
  }
  if (Error err = file->Secure(); !err.ok()) {
    crypto::SecureZero(*text);
    return Wrap(std::move(err), "secure state file " + path);
  }
  return text;
}

Error writeStateFile(std::string_view dir, std::string_view name, std::string_view text) {
  return atomicfile::WriteFile(statePath(dir, name), text);
}

Error saveNodeID(std::string_view dir, std::string_view node_id) {
  return writeStateFile(dir, kNodeIDFile, node_id);
}

Error saveSessionToken(std::string_view dir, std::string_view token) {
  if (token.empty()) return {};
  return writeStateFile(dir, kSessionTokenFile, token);
}

Error savePreferredExit(std::string_view dir, std::string_view exit_choice) {
  return writeStateFile(dir, kPreferredExitFile, TrimUnicodeSpace(exit_choice));
}

Error saveInternetFallback(std::string_view dir, bool on) {
  return writeStateFile(dir, kInternetFallbackFile, on ? "true" : "false");
}

bool enrollmentRequired(std::string_view node_id, std::string_view session_token,
                        std::string_view auth_key) {
  return TrimUnicodeSpace(node_id).empty() && TrimUnicodeSpace(session_token).empty() &&
         TrimUnicodeSpace(auth_key).empty();
}

bool enrollmentInvalidated(const Error& err) {
  const auto api = control::AsAPIError(err);
  if (!api) return false;
  return api->Code == "unauthorized" || api->Code == "session_required" ||
         api->Code == "machine_identity_conflict";
}

}  // namespace qv::daemon
