// Unix-domain stream sockets, with the peer's credentials.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/listener.h"

namespace qv::net {

// The process at the other end, as the kernel recorded it when the connection was made.
struct PeerCred {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// Connects to the socket at path; bounded by ctx. Its RemoteAddr is the path.
Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, std::string_view path);

struct UnixListenOptions {
  // The socket file's permission bits. When set, the file is created under a umask that lets no
  // one but the owner in and is then given exactly these bits, so it is never wider in between;
  // when they cannot be set, nothing is left listening and the file is removed.
  std::optional<mode_t> mode{};
};

// Listens at path, which must not exist yet. Close removes the socket file again, unless
// something else has replaced it meanwhile. Accepted connections have LocalAddr path and
// RemoteAddr "@" (an unnamed peer).
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path,
                                             const UnixListenOptions& options = {});

// The peer of a unix-socket Conn made by DialUnix or accepted from ListenUnix; an error for
// any other Conn.
Result<PeerCred> PeerCredentials(const Conn& c);

}  // namespace qv::net
