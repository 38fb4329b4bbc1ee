// The daemon's state directory: the node key, the node ID and session token from the
// coordination server, the user's exit and internet-fallback choices, and the tests that decide
// whether the device must be enrolled again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/types/key.h"
#include "platform/base/result.h"
#include "platform/net/netfd.h"

namespace qv::daemon {

inline constexpr std::string_view kNodeKeyFile = "node.key";
inline constexpr std::string_view kNodeIDFile = "node.id";
inline constexpr std::string_view kSessionTokenFile = "session.token";
inline constexpr std::string_view kPreferredExitFile = "preferred-exit";
inline constexpr std::string_view kInternetFallbackFile = "internet-fallback";
// Locked, never written: a daemon holds it for its whole life.
inline constexpr std::string_view kLockFile = "quorvalend.lock";

// Bound on every small state file read: each holds one short text.
inline constexpr size_t kMaxStateFileSize = 64 << 10;

// What a start loads from the directory.
struct persistedState {
  types::Key PrivateKey;
  std::string NodeID;
  std::string SessionToken;
  std::string PreferredExit;
  bool InternetFallback = false;
};

// The state directory's lock, held until destruction; the kernel drops it with the process, so
// a file left by a killed daemon does not block the next one.
class stateDirLock {
 public:
  stateDirLock() = default;
  bool held() const { return fd_.valid(); }

 private:
  friend Result<stateDirLock> lockStateDir(std::string_view dir);
  explicit stateDirLock(net::UniqueFd fd) : fd_(std::move(fd)) {}
  net::UniqueFd fd_;
};

// Creates and secures the directory as loadOrCreateState does, then locks its kLockFile
// (created when missing) exclusively, so that two daemons never share one directory. Held by
// someone else: "state directory <dir> is in use by another quorvalend".
Result<stateDirLock> lockStateDir(std::string_view dir);

// Creates the directory (and its parents) with mode 0700 and secures it: a directory that is
// a symbolic link or owned by another user is refused; ours is set to 0700. Then loads the node
// key, creating it exclusively when it is missing (never replacing one that does not parse),
// and the optional files. Losing the race to create the key to another process starts the load
// over, at most three times in all.
Result<persistedState> loadOrCreateState(std::string_view dir);

// Creates path with text, mode 0600, only when nothing is there; a process killed midway
// leaves no file at path. An existing path fails with IsErrno(EEXIST) and is left untouched.
Error writeNewKey(const std::string& path, std::string_view text);

// The whole file, set to mode 0600 after the read; a missing file gives "" and no error. A file
// larger than limit is refused: "read state file <path>: exceeds <limit> bytes".
Result<std::string> readOptionalStateFile(const std::string& path,
                                          size_t limit = kMaxStateFileSize);

// Replaces one file of the directory atomically (mode 0600).
Error writeStateFile(std::string_view dir, std::string_view name, std::string_view text);

Error saveNodeID(std::string_view dir, std::string_view node_id);
// An empty token is never written: success, and the stored token stays.
Error saveSessionToken(std::string_view dir, std::string_view token);
// Stored trimmed of white space.
Error savePreferredExit(std::string_view dir, std::string_view exit_choice);
Error saveInternetFallback(std::string_view dir, bool on);

// True when the node ID, the session token and the auth key are all empty after trimming.
bool enrollmentRequired(std::string_view node_id, std::string_view session_token,
                        std::string_view auth_key);
// True when err is, or wraps, a coordination-server refusal that voids the enrollment:
// "unauthorized", "session_required" or "machine_identity_conflict".
bool enrollmentInvalidated(const Error& err);

}  // namespace qv::daemon
