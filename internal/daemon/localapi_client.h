// The command-line client's side of the local API: one short request per call over the daemon's
// unix socket, each on a client of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/daemon/status/status.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace qv::daemon {

// Bounds each call, the whole reply included.
inline constexpr Duration kLocalAPITimeout = 3s;
// Of a refused change's reply, at most this much becomes the error text.
inline constexpr size_t kMaxErrorTextBytes = 4096;

// Anywhere in a call's error chain when the socket refused the caller for want of permission:
// the daemon's socket belongs to root and no one else may use it.
Error ErrSocketPermission();

// The error of a failed connection to the socket: EACCES or EPERM become ErrSocketPermission,
// anything else stays as the dialer gave it; either way the text names the socket.
Error LocalDialError(std::string_view socket, const Error& dial_error);

// The daemon's status record, decoded from the reply whatever its HTTP status.
Result<Status> FetchStatus(const Context& ctx, const std::string& socket);
// Selects the exit by name or mesh address; a refusal's error text is the daemon's reply text.
Error UseExit(const Context& ctx, const std::string& socket, std::string_view name);
Error ClearExit(const Context& ctx, const std::string& socket);
// The mesh address of a mesh name; any reply but 200 is "<name> not found".
Result<std::string> Resolve(const Context& ctx, const std::string& socket, std::string_view name);

}  // namespace qv::daemon
