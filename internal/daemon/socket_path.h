// Where the local API's unix socket lives: the one rule the daemon and the command-line client
// share, so both find the same file without being told.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qv::daemon {

// The launchd job file of an installed daemon; only its existence matters.
inline constexpr std::string_view kLaunchdJobPath =
    "/Library/LaunchDaemons/com.quorvalen.daemon.plist";
// The file name of the socket inside the runtime directory.
inline constexpr std::string_view kSocketFileName = "quorvalend.sock";
// sun_path holds 104 bytes on macOS, the terminating NUL included.
inline constexpr size_t kMaxSocketPathBytes = 104;

// Reads one environment variable (nullptr when unset), as std::getenv does.
using Getenv = std::function<const char*(const char*)>;
// Tells whether a file exists; any failure to inspect it counts as absent.
using FileExists = std::function<bool(const std::string&)>;

// The socket of a daemon installed as a launchd job.
std::string installedMacOSSocketPath();

// XDG_RUNTIME_DIR when non-empty, else TMPDIR when non-empty, else "/tmp".
std::string runtimeDir(const Getenv& getenv);

// QUORVALEN_SOCKET when non-empty (unchanged); else the installed path when the launchd job file
// exists; else runtimeDir() joined with kSocketFileName in clean form.
std::string DefaultSocketPath(const Getenv& getenv, const FileExists& exists);
// The same with the real file system, and also over the process environment.
std::string DefaultSocketPath(const Getenv& getenv);
std::string DefaultSocketPath();

// Refuses a path that does not fit a macOS socket address; nothing is created.
Error ValidateSocketPath(std::string_view path);

// The shortest lexically equivalent slash-separated path: one separator, no trailing slash,
// "." elements dropped, ".." resolved against the element before it ("" gives ".").
std::string CleanPath(std::string_view path);

}  // namespace qv::daemon
