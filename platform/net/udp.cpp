/*
 * Creates and drives UDP sockets. MakeUDP is the one path that builds a UDPConn: it turns the
 * local address into a sockaddr, opens a non-blocking, close-on-exec datagram socket, applies
 * options, binds, optionally connects, then hands the descriptor to NetFd and records the bound
 * and peer addresses. The Listen and Dial functions only choose the local and remote addresses and
 * wrap MakeUDP's errors with "listen udp" or "dial udp" plus the address. Each I/O method runs its
 * system call through NetFd::Do for the read or write direction. Dest fits a destination to the
 * socket's family for connect, WriteTo and WriteBatch alike.
 */
#include "platform/net/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/base/bytes.h"
#include "platform/net/netfd.h"
#include "platform/net/resolve.h"

namespace qv::net {
namespace {

// Sets one int-valued socket option; a failure keeps errno and is labelled with what, success is
// the empty Error.
Error SetIntOpt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) < 0) return Error::FromErrno(errno, what);
  return Error();
}

// The destination as this socket's family needs it; 0 when it cannot reach it.
socklen_t Dest(const AddrPort& to, bool v6, sockaddr_storage& ss) {
  if (!v6 && !to.Addr().Is4()) {
    if (!to.Addr().Is4In6()) return 0;
    return AddrPort(to.Addr().Unmap(), to.Port()).ToSockaddr(ss);
  }
  return to.ToSockaddr(ss, v6);
}

// Built without any system call, so a destination rejected this way means nothing was sent; the
// EAFNOSUPPORT errno survives the Wrap.
Error NoRoute(const AddrPort& to) {
  return Wrap(Error::FromErrno(EAFNOSUPPORT, "write"), StrCat("udp to ", to.String()));
}

}  // namespace

Result<std::unique_ptr<UDPConn>> MakeUDP(const AddrPort& local, const AddrPort* remote,
                                         const UDPOptions& opts) {
  sockaddr_storage ss;
  // A length of 0 means the local address could not be converted. The family chosen here fixes v6
  // for the socket's whole life.
  socklen_t len = local.ToSockaddr(ss);
  if (len == 0) return Error::New("invalid local address");
  bool v6 = ss.ss_family == AF_INET6;
  // Non-blocking so that waiting is left to NetFd. UniqueFd closes the descriptor on every early
  // return below.
  UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "socket");
  if (opts.reuse_addr) {
    QV_RETURN_IF_ERROR(SetIntOpt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR"));
  }
  if (v6) {
    std::optional<bool> only = opts.v6only;
    // An unset v6only on the wildcard [::] is forced to false, making it dual-stack whatever the
    // system default; on a specific IPv6 address no call is made. ListenUDP(":53") reaches this as
    // [::]:53.
    if (!only && local.Addr() == IPAddr::IPv6Unspecified()) only = false;
    if (only) {
      QV_RETURN_IF_ERROR(
          SetIntOpt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, *only ? 1 : 0, "setsockopt IPV6_V6ONLY"));
    }
  }
  // Options are set before bind, which SO_REUSEADDR and IPV6_V6ONLY need to take effect. Zero or
  // negative sizes leave the kernel default.
  if (opts.recv_buffer > 0) {
    QV_RETURN_IF_ERROR(
        SetIntOpt(fd.get(), SOL_SOCKET, SO_RCVBUF, opts.recv_buffer, "setsockopt SO_RCVBUF"));
  }
  if (opts.send_buffer > 0) {
    QV_RETURN_IF_ERROR(
        SetIntOpt(fd.get(), SOL_SOCKET, SO_SNDBUF, opts.send_buffer, "setsockopt SO_SNDBUF"));
  }
  if (opts.mark != 0) {
    QV_RETURN_IF_ERROR(SetIntOpt(fd.get(), SOL_SOCKET, SO_MARK, static_cast<int>(opts.mark),
                                 "setsockopt SO_MARK"));
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    return Error::FromErrno(errno, "bind");
  }
  // Stays the zero value without a remote, which RemoteAddr then reports.
  AddrPort peer;
  if (remote != nullptr) {
    sockaddr_storage rs;
    socklen_t rl = Dest(*remote, v6, rs);
    // An IPv6 remote on an IPv4 socket fails here with EAFNOSUPPORT before connect is tried.
    if (rl == 0) return Error::FromErrno(EAFNOSUPPORT, "connect");
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&rs), rl) < 0) {
      return Error::FromErrno(errno, "connect");
    }
    // Records the remote as given, not the family-converted form sent to connect.
    peer = *remote;
  }
  // Read after bind and connect, so a requested port 0 shows the port the kernel chose, and a
  // wildcard bind shows the concrete address that connect selected.
  AddrPort bound = SockName(fd.get());
  QV_ASSIGN_OR_RETURN(auto nfd, NetFd::Make(std::move(fd)));
  return std::unique_ptr<UDPConn>(new UDPConn(std::move(nfd), v6, bound, peer));
}

UDPConn::UDPConn(std::unique_ptr<NetFd> fd, bool v6, AddrPort local, AddrPort remote)
    : fd_(std::move(fd)), v6_(v6), local_(std::move(local)), remote_(std::move(remote)) {}

// The close result is discarded; a destructor cannot report it.
UDPConn::~UDPConn() { (void)Close(); }

Result<UDPReadResult> UDPConn::ReadFrom(const Context& ctx, MutableByteView buf) {
  sockaddr_storage ss;
  socklen_t len = 0;
  auto n = fd_->Do(NetFd::kRead, ctx, "read", [&](int fd) {
    // Reset inside the lambda because recvfrom shrinks len to the address it wrote, and each call
    // needs the full buffer size.
    len = sizeof ss;
    return static_cast<long>(
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len));
  });
  if (!n.ok()) return n.error();
  // n counts bytes copied, at most buf.size(); without MSG_TRUNC the rest of a longer datagram is
  // dropped silently.
  return UDPReadResult{static_cast<size_t>(*n),
                       AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)};
}

Error UDPConn::WriteTo(const Context& ctx, ByteView data, const AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = Dest(to, v6_, ss);
  // The family check comes before the syscall, so an unreachable destination is rejected without
  // sending.
  if (len == 0) return NoRoute(to);
  auto n = fd_->Do(NetFd::kWrite, ctx, "write", [&](int fd) {
    return static_cast<long>(::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<sockaddr*>(&ss), len));
  });
  return n.ok() ? Error() : n.error();
}

// No address is returned: on a connected socket the kernel delivers only datagrams from the peer.
Result<size_t> UDPConn::Read(const Context& ctx, MutableByteView buf) {
  auto n = fd_->Do(NetFd::kRead, ctx, "read", [&](int fd) {
    return static_cast<long>(::recv(fd, buf.data(), buf.size(), 0));
  });
  if (!n.ok()) return n.error();
  return static_cast<size_t>(*n);
}

Error UDPConn::Write(const Context& ctx, ByteView data) {
  auto n = fd_->Do(NetFd::kWrite, ctx, "write", [&](int fd) {
    return static_cast<long>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
  });
  return n.ok() ? Error() : n.error();
}

Result<size_t> UDPConn::ReadBatch(const Context& ctx, std::span<UDPMessage> msgs) {
  // Capped because the header arrays are fixed at kMaxUDPBatch; entries beyond 64 are left
  // untouched. An empty span returns 0 without a syscall or any wait.
  const size_t count = std::min(msgs.size(), kMaxUDPBatch);
  if (count == 0) return size_t{0};
  // Kernel-facing arrays live on the stack: nothing is allocated per batch or per datagram.
  mmsghdr hdrs[kMaxUDPBatch];
  iovec iovs[kMaxUDPBatch];
  sockaddr_storage addrs[kMaxUDPBatch];
  for (size_t i = 0; i < count; ++i) {
    iovs[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
    // Zeroing clears msg_flags and the control fields, so no stale values reach the kernel.
    std::memset(&hdrs[i], 0, sizeof hdrs[i]);
    hdrs[i].msg_hdr.msg_name = &addrs[i];
    // The full size is set again for every batch because the kernel overwrites msg_namelen with
    // the sender's actual length.
    hdrs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  auto got = fd_->Do(NetFd::kRead, ctx, "recvmmsg", [&](int fd) {
    return static_cast<long>(::recvmmsg(fd, hdrs, static_cast<unsigned>(count), 0, nullptr));
  });
  if (!got.ok()) return got.error();
  size_t n = static_cast<size_t>(*got);
  // Only the first n messages are updated; later entries keep whatever n, addr and truncated they
  // held before.
  for (size_t i = 0; i < n; ++i) {
    // msg_len is the byte count placed in buf, so a cut datagram reports buf.size(), for example
    // 10 for a 10-byte buffer.
    msgs[i].n = hdrs[i].msg_len;
    msgs[i].truncated = (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    msgs[i].addr =
        AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]), hdrs[i].msg_hdr.msg_namelen);
  }
  return n;
}

Error UDPConn::WriteBatch(const Context& ctx, std::span<const UDPMessage> msgs) {
  // Decided once: on a connected socket msg_name stays null and every message's addr is ignored.
  const bool connected = remote_.IsValid();
  size_t done = 0;
  while (done < msgs.size()) {
    // The batch is sent in chunks, for example 150 messages go as 64, 64 and 22.
    const size_t count = std::min(msgs.size() - done, kMaxUDPBatch);
    mmsghdr hdrs[kMaxUDPBatch];
    iovec iovs[kMaxUDPBatch];
    sockaddr_storage addrs[kMaxUDPBatch];
    for (size_t i = 0; i < count; ++i) {
      const UDPMessage& m = msgs[done + i];
      // The length is m.n, not buf.size(), so a larger buffer sends only its first n bytes.
      iovs[i] = {m.buf.data(), m.n};
      std::memset(&hdrs[i], 0, sizeof hdrs[i]);
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      if (!connected) {
        socklen_t len = Dest(m.addr, v6_, addrs[i]);
        // The whole chunk is prepared before any send, so a bad destination stops the chunk with
        // nothing of it sent; earlier chunks are already out. The index is absolute: three
        // messages with an IPv6 second one on an IPv4 socket give "message 1".
        if (len == 0) return Wrap(NoRoute(m.addr), StrCat("message ", done + i));
        hdrs[i].msg_hdr.msg_name = &addrs[i];
        hdrs[i].msg_hdr.msg_namelen = len;
      }
    }
    size_t sent_here = 0;
    // sendmmsg may accept fewer than asked, so the loop resumes from the first unsent header. An
    // error names that message's absolute index.
    while (sent_here < count) {
      auto sent = fd_->Do(NetFd::kWrite, ctx, "sendmmsg", [&](int fd) {
        return static_cast<long>(::sendmmsg(
            fd, hdrs + sent_here, static_cast<unsigned>(count - sent_here), MSG_NOSIGNAL));
      });
      if (!sent.ok()) return Wrap(sent.error(), StrCat("message ", done + sent_here));
      sent_here += static_cast<size_t>(*sent);
    }
    done += count;
  }
  return Error();
}

Error UDPConn::Close() {
  // Always reports success, including on a repeated call.
  fd_->Close();
  return Error();
}

Error UDPConn::SetDeadline(Time t) {
  // The read deadline is set first; if it fails, the write deadline is left unchanged.
  QV_RETURN_IF_ERROR(SetReadDeadline(t));
  return SetWriteDeadline(t);
}

Error UDPConn::SetReadDeadline(Time t) {
  if (fd_->closed()) return Error::Closed();
  fd_->SetDeadline(NetFd::kRead, t);
  return Error();
}

Error UDPConn::SetWriteDeadline(Time t) {
  if (fd_->closed()) return Error::Closed();
  fd_->SetDeadline(NetFd::kWrite, t);
  return Error();
}

Error UDPConn::SetReadBuffer(int bytes) {
  // Runs on the live descriptor through With; unlike MakeUDP, any value, including zero, is passed
  // to setsockopt.
  return fd_->With(
      [&](int fd) { return SetIntOpt(fd, SOL_SOCKET, SO_RCVBUF, bytes, "setsockopt SO_RCVBUF"); });
}

Error UDPConn::SetWriteBuffer(int bytes) {
  return fd_->With(
      [&](int fd) { return SetIntOpt(fd, SOL_SOCKET, SO_SNDBUF, bytes, "setsockopt SO_SNDBUF"); });
}

namespace {

Result<AddrPort> ParseListenAddr(std::string_view addr) {
  QV_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  QV_ASSIGN_OR_RETURN(uint16_t port, ParsePort(hp.second));
  if (hp.first.empty()) return AddrPort(IPAddr::IPv6Unspecified(), port);
  if (hp.first == "localhost") return AddrPort(IPAddr::From4({127, 0, 0, 1}), port);
  QV_ASSIGN_OR_RETURN(IPAddr ip, ParseAddr(hp.first));
  return AddrPort(ip, port);
}

AddrPort AnyFor(const AddrPort& remote) {
  return AddrPort(remote.Addr().Is4() ? IPAddr::IPv4Unspecified() : IPAddr::IPv6Unspecified(), 0);
}

}  // namespace

Result<std::unique_ptr<UDPConn>> ListenUDPAddr(const AddrPort& addr, const UDPOptions& opts) {
  auto c = MakeUDP(addr, nullptr, opts);
  if (!c.ok()) return Wrap(c.error(), StrCat("listen udp ", addr.String()));
  return c;
}

Result<std::unique_ptr<UDPConn>> ListenUDP(std::string_view addr, const UDPOptions& opts) {
  auto ap = ParseListenAddr(addr);
  if (!ap.ok()) return Wrap(ap.error(), StrCat("listen udp ", addr));
  auto c = MakeUDP(*ap, nullptr, opts);
  // The fallback runs only for the IPv6 wildcard failing with EAFNOSUPPORT. Other errors, such as
  // EADDRINUSE, are returned as they are, and an explicit "[::]:p" falls back too because it
  // parses to the same address.
  if (!c.ok() && ap->Addr() == IPAddr::IPv6Unspecified() && c.error().IsErrno(EAFNOSUPPORT)) {
    // No IPv6 on this host: every IPv4 address instead.
    c = MakeUDP(AddrPort(IPAddr::IPv4Unspecified(), ap->Port()), nullptr, opts);
  }
  if (!c.ok()) return Wrap(c.error(), StrCat("listen udp ", addr));
  return c;
}

Result<std::unique_ptr<UDPConn>> DialUDPAddr(const AddrPort& remote, const UDPOptions& opts) {
  AddrPort local = AnyFor(remote);
  auto c = MakeUDP(local, &remote, opts);
  if (!c.ok()) return Wrap(c.error(), StrCat("dial udp ", remote.String()));
  return c;
}

Result<std::unique_ptr<UDPConn>> DialUDPFrom(const AddrPort& local, const AddrPort& remote,
                                             const UDPOptions& opts) {
  auto c = MakeUDP(local, &remote, opts);
  if (!c.ok()) return Wrap(c.error(), StrCat("dial udp ", local.String(), "->", remote.String()));
  return c;
}

Result<std::unique_ptr<UDPConn>> DialUDP(const Context& ctx, std::string_view remote,
                                         const UDPOptions& opts) {
  // Errors are labelled with the remote string exactly as the caller gave it.
  auto fail = [&](Error e) { return Wrap(std::move(e), StrCat("dial udp ", remote)); };
  auto addrs = LookupHostPort(ctx, remote);
  if (!addrs.ok()) return fail(addrs.error());
  Error last;
  // Each resolved address gets a fresh socket; the first one that succeeds is returned, and
  // otherwise the last error is returned.
  for (AddrPort r : *addrs) {
    auto c = MakeUDP(AnyFor(r), &r, opts);
    if (c.ok()) return c;
    last = c.error();
  }
  return fail(last);
}

}  // namespace qv::net
