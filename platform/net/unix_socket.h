// Unix-domain stream sockets, with the peer's credentials.
#pragma once

#include <sys/types.h>

#include <memory>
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

// Listens at path, which must not exist yet. Close removes the socket file again, unless
// something else has replaced it meanwhile. Accepted connections have LocalAddr path and
// RemoteAddr "@" (an unnamed peer).
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path);

// The peer of a unix-socket Conn made by DialUnix or accepted from ListenUnix; an error for
// any other Conn.
Result<PeerCred> PeerCredentials(const Conn& c);

}  // namespace qv::net
