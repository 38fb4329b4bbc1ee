/*
 * Dials and listens for TCP connections. DialTCP resolves "host:port" through LookupHostPort and
 * tries each address in the resolver's order with DialTCPAddr, which makes a non-blocking connect,
 * waits under the context for the socket to become writable and then reads SO_ERROR for the
 * result. WrapTCP turns each connected descriptor, dialled or accepted, into a SocketConn with
 * TCP_NODELAY and address texts in which IPv4-mapped addresses appear as plain IPv4. ListenTCP
 * binds a literal, "localhost" or the wildcard and returns a TCPListener, which remembers the
 * bound address for TCPListenerAddr.
 */
#include "platform/net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/base/bytes.h"
#include "platform/net/resolve.h"
#include "platform/net/socket_conn.h"

namespace qv::net {
namespace {

// A dialled connection quiet this long is probed, and probed again at this interval, so a peer
// that vanished without a word (a half-open relay or coordinator link) is noticed by the kernel
// rather than only when the caller's context ends.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;

void EnableKeepAlive(int fd) {
  // Failures of these options are ignored; without them the connection still works, just without
  // probes.
  int one = 1, idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Addresses of IPv4-mapped form on a dual-stack socket are shown as plain IPv4.
std::string AddrText(AddrPort ap) {
  if (ap.Addr().Is4In6()) ap = AddrPort(ap.Addr().Unmap(), ap.Port());
  return ap.String();
}

Result<std::unique_ptr<Conn>> WrapTCP(std::unique_ptr<NetFd> nfd, const AddrPort& remote) {
  std::string local;
  QV_RETURN_IF_ERROR(nfd->With([&](int fd) {
    int one = 1;
    // Small writes (handshakes, requests) should leave at once.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // SockName on the connected descriptor gives the local port the kernel chose.
    local = AddrText(SockName(fd));
    return Error();
  }));
  return std::unique_ptr<Conn>(
      std::make_unique<SocketConn>(std::move(nfd), std::move(local), AddrText(remote)));
}

class TCPListener final : public SocketListener {
 public:
  TCPListener(std::unique_ptr<NetFd> fd, AddrPort addr)
      : SocketListener(std::move(fd), AddrText(addr),
                       [](UniqueFd cfd, const sockaddr_storage& ss,
                          socklen_t len) -> Result<std::unique_ptr<Conn>> {
                         // If wrapping the accepted descriptor fails, that error is what Accept
                         // returns.
                         QV_ASSIGN_OR_RETURN(auto nfd, NetFd::Make(std::move(cfd)));
                         return WrapTCP(
                             std::move(nfd),
                             AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len));
                       }),
        bound_(std::move(addr)) {}
  // Closing on destruction releases the listening descriptor even when the caller never calls
  // Close.
  ~TCPListener() override { (void)Close(); }
  const AddrPort& bound() const { return bound_; }

 private:
  AddrPort bound_;
};

}  // namespace

Result<std::unique_ptr<Conn>> DialTCPAddr(const Context& ctx, const AddrPort& addr) {
  auto fail = [&](Error e) { return Wrap(std::move(e), StrCat("dial tcp ", addr.String())); };
  sockaddr_storage ss;
  socklen_t len = addr.ToSockaddr(ss);
  // ToSockaddr returns a length of 0 for an address it cannot express.
  if (len == 0) return fail(Error::New("invalid address"));
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::FromErrno(errno, "socket"));
  // Keepalive is set before connect, so it applies from the start of the connection.
  EnableKeepAlive(fd.get());
  // On a non-blocking socket connect normally returns EINPROGRESS, and the real outcome is read
  // from SO_ERROR once the socket is writable.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 && errno != EINPROGRESS) {
    return fail(Error::FromErrno(errno, "connect"));
  }
  auto nfd = NetFd::Make(std::move(fd));
  if (!nfd.ok()) return fail(nfd.error());
  // Writability means the connect has finished, whether it succeeded or failed. An ended context
  // or a failed wait returns here with the "dial tcp" prefix.
  if (auto e = (*nfd)->WaitReady(NetFd::kWrite, ctx); !e.ok()) return fail(e);
  Error connected = (*nfd)->With([](int f) {
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // If getsockopt itself fails, its errno is reported as the connect error.
    if (::getsockopt(f, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) soerr = errno;
    return soerr != 0 ? Error::FromErrno(soerr, "connect") : Error();
  });
  if (!connected.ok()) return fail(connected);
  return WrapTCP(std::move(*nfd), addr);
}

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view hostport) {
  auto addrs = LookupHostPort(ctx, hostport);
  if (!addrs.ok()) return Wrap(addrs.error(), StrCat("dial tcp ", hostport));
  Error last;
  // Addresses are tried in order until one connects. An ended context stops the loop early, and
  // the last failure is returned.
  for (const AddrPort& a : *addrs) {
    auto c = DialTCPAddr(ctx, a);
    if (c.ok()) return c;
    last = c.error();
    if (ctx.Done()) break;
  }
  // The error is returned as it is, because DialTCPAddr has already prefixed it with "dial tcp"
  // and the address tried.
  return last;
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto fail = [&](Error e) { return Wrap(std::move(e), StrCat("listen tcp ", addr)); };
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return fail(hp.error());
  auto port = ParsePort(hp->second);
  if (!port.ok()) return fail(port.error());
  IPAddr ip;
  // An empty host, as in ":0", means every local address.
  bool any = hp->first.empty();
  if (any) {
    ip = IPAddr::IPv6Unspecified();
  } else if (hp->first == "localhost") {
    ip = IPAddr::From4({127, 0, 0, 1});
  } else {
    auto p = ParseAddr(hp->first);
    if (!p.ok()) return fail(p.error());
    ip = *p;
  }
  sockaddr_storage ss;
  socklen_t len = AddrPort(ip, *port).ToSockaddr(ss);
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Only the wildcard falls back: a socket for an explicit IPv6 address fails instead.
  if (!fd.valid() && any && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: all IPv4 addresses instead.
    len = AddrPort(IPAddr::IPv4Unspecified(), *port).ToSockaddr(ss);
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!fd.valid()) return fail(Error::FromErrno(errno, "socket"));
  int one = 1, zero = 0;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (any && ss.ss_family == AF_INET6) {
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    return fail(Error::FromErrno(errno, "bind"));
  }
  if (::listen(fd.get(), SOMAXCONN) < 0) return fail(Error::FromErrno(errno, "listen"));
  // With port 0 the kernel picks the port, and SockName reports the port actually bound.
  AddrPort bound = SockName(fd.get());
  QV_ASSIGN_OR_RETURN(auto nfd, NetFd::Make(std::move(fd)));
  return std::unique_ptr<Listener>(std::make_unique<TCPListener>(std::move(nfd), bound));
}

AddrPort TCPListenerAddr(const Listener& l) {
  auto* t = dynamic_cast<const TCPListener*>(&l);
  // Any listener other than a TCPListener yields a default AddrPort, which the tests check with
  // IsValid.
  return t != nullptr ? t->bound() : AddrPort();
}

}  // namespace qv::net
