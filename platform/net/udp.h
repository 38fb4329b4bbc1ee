// UDP sockets: single datagrams with their source or destination, and batched reads and
// writes (recvmmsg/sendmmsg) into caller-provided buffers for the data plane.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"

namespace qv::net {

class NetFd;

// Socket options applied before bind.
struct UDPOptions {
  bool reuse_addr = false;
  // For IPv6 sockets: true accepts IPv6 only, false IPv4 too; unset keeps the system default
  // except for a wildcard address, which is made dual-stack.
  std::optional<bool> v6only;
  int recv_buffer = 0;  // SO_RCVBUF in bytes when > 0
  int send_buffer = 0;  // SO_SNDBUF in bytes when > 0
  uint32_t mark = 0;    // SO_MARK when non-zero (needs CAP_NET_ADMIN)
};

// One datagram of a batch. buf[0, n) is the datagram: ReadBatch fills n, addr (the sender)
// and truncated (the datagram was longer than buf); WriteBatch sends buf.first(n) to addr
// (addr is ignored on a connected socket).
struct UDPMessage {
  MutableByteView buf;
  size_t n = 0;
  AddrPort addr;
  bool truncated = false;
};

struct UDPReadResult {
  size_t n = 0;
  AddrPort from;
};

// Messages handled by one recvmmsg/sendmmsg call; longer batches are split.
inline constexpr size_t kMaxUDPBatch = 64;

class UDPConn {
 public:
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // One datagram; a longer one is cut to buf.size(). Errors as for Conn::Read, never Eof.
  // On a dual-stack IPv6 socket IPv4 senders appear in their mapped form (::ffff:a.b.c.d).
  Result<UDPReadResult> ReadFrom(const Context& ctx, MutableByteView buf);
  // On a dual-stack IPv6 socket an IPv4 destination is sent to in its mapped form.
  Error WriteTo(const Context& ctx, ByteView data, const AddrPort& to);
  // For connected sockets (DialUDP).
  Result<size_t> Read(const Context& ctx, MutableByteView buf);
  Error Write(const Context& ctx, ByteView data);

  // Receives up to min(msgs.size(), kMaxUDPBatch) datagrams with one system call, waiting only
  // when none is queued; returns how many were filled (at least one). No allocation.
  Result<size_t> ReadBatch(const Context& ctx, std::span<UDPMessage> msgs);
  // Sends every message, in order, in as few system calls as the kernel allows; an error names
  // the first message that failed, and the ones after it were not sent.
  Error WriteBatch(const Context& ctx, std::span<const UDPMessage> msgs);

  // Idempotent; wakes blocked operations with Error::Closed().
  Error Close();
  Error SetDeadline(Time t);
  Error SetReadDeadline(Time t);
  Error SetWriteDeadline(Time t);

  AddrPort LocalAddr() const { return local_; }
  // The peer of a connected socket; the zero value otherwise.
  AddrPort RemoteAddr() const { return remote_; }
  bool is_ipv6() const { return v6_; }

  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);

 private:
  friend Result<std::unique_ptr<UDPConn>> MakeUDP(const AddrPort&, const AddrPort*,
                                                  const UDPOptions&);
  UDPConn(std::unique_ptr<NetFd> fd, bool v6, AddrPort local, AddrPort remote);

  std::unique_ptr<NetFd> fd_;
  bool v6_;
  AddrPort local_;
  AddrPort remote_;
};

// Binds "ip:port", "[v6]:port" or ":port" (every address, dual-stack); port 0 picks one.
Result<std::unique_ptr<UDPConn>> ListenUDP(std::string_view addr, const UDPOptions& opts = {});
Result<std::unique_ptr<UDPConn>> ListenUDPAddr(const AddrPort& addr, const UDPOptions& opts = {});
// A socket connected to remote ("host:port", resolved under ctx), bound to an ephemeral port.
Result<std::unique_ptr<UDPConn>> DialUDP(const Context& ctx, std::string_view remote,
                                         const UDPOptions& opts = {});
Result<std::unique_ptr<UDPConn>> DialUDPAddr(const AddrPort& remote, const UDPOptions& opts = {});
// A socket bound to local (port 0 picks one) and connected to remote, so it sends only to remote
// and receives only what remote sends from that address and port.
Result<std::unique_ptr<UDPConn>> DialUDPFrom(const AddrPort& local, const AddrPort& remote,
                                             const UDPOptions& opts = {});

}  // namespace qv::net
