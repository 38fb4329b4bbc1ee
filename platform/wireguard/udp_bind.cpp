#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/wireguard/bind.h"

namespace qv::wireguard {

size_t Endpoint::DstToBytes(std::span<uint8_t, 18> out) const {
  auto a = dst.Addr().Unmap();
  size_t n = 0;
  if (a.Is4()) {
    auto b = a.As4();
    std::memcpy(out.data(), b.data(), 4);
    n = 4;
  } else {
    auto b = a.As16();
    std::memcpy(out.data(), b.data(), 16);
    n = 16;
  }
  out[n] = static_cast<uint8_t>(dst.Port() >> 8);
  out[n + 1] = static_cast<uint8_t>(dst.Port());
  return n + 2;
}

namespace {

// Datagrams per recvmmsg or sendmmsg call.
constexpr size_t kUdpBatch = 128;
// Socket buffers sized for bursts of a few milliseconds at several Gbit/s.
constexpr int kSocketBuffer = 7 << 20;

struct Socket {
  int fd = -1;
  int wake = -1;
  std::atomic<bool> closed{false};
  bool v6 = false;
  ~Socket() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
  void Close() {
    closed.store(true, std::memory_order_release);
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

void SetBuffers(int fd) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
}

Result<std::shared_ptr<Socket>> OpenSocket(bool v6, uint16_t port, uint32_t mark) {
  auto s = std::make_shared<Socket>();
  s->v6 = v6;
  s->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return Error::FromErrno(errno, "socket");
  s->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake < 0) return Error::FromErrno(errno, "eventfd");
  if (v6) {
    int one = 1;
    if (setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      return Error::FromErrno(errno, "setsockopt IPV6_V6ONLY");
    }
  }
  if (mark != 0 && setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Error::FromErrno(errno, "setsockopt SO_MARK");
  }
  SetBuffers(s->fd);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Error::FromErrno(errno, "bind");
  }
  return s;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return net::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port();
}

Result<size_t> Receive(Socket& s, std::span<const MutableByteView> bufs, std::span<size_t> sizes,
                       std::span<Endpoint> eps) {
  size_t n = std::min({bufs.size(), sizes.size(), eps.size(), kUdpBatch});
  if (n == 0) return Error::New("wireguard: empty receive batch");
  mmsghdr msgs[kUdpBatch];
  iovec iovs[kUdpBatch];
  sockaddr_storage addrs[kUdpBatch];
  for (size_t i = 0; i < n; ++i) {
    iovs[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
  }
  for (;;) {
    if (s.closed.load(std::memory_order_acquire)) return Error::Closed();
    int r = ::recvmmsg(s.fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (r > 0) {
      for (int i = 0; i < r; ++i) {
        sizes[i] = msgs[i].msg_len;
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) sizes[i] = 0;  // larger than any message
        eps[i].dst = net::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]),
                                                 msgs[i].msg_hdr.msg_namelen);
        if (eps[i].dst.Addr().Is4In6()) {
          eps[i].dst = net::AddrPort(eps[i].dst.Addr().Unmap(), eps[i].dst.Port());
        }
      }
      return static_cast<size_t>(r);
    }
    int err = errno;
    if (r < 0 && err == EINTR) continue;
    if (r < 0 && err != EAGAIN && err != EWOULDBLOCK) {
      // ICMP errors surface here as ECONNREFUSED and the like; they say nothing about
      // the socket itself.
      if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) continue;
      return Error::FromErrno(err, "recvmmsg");
    }
    pollfd pfds[2] = {{s.fd, POLLIN, 0}, {s.wake, POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
  }
}

Error SendTo(Socket& s, std::span<const ByteView> bufs, const net::AddrPort& dst) {
  sockaddr_storage ss;
  socklen_t len = dst.ToSockaddr(ss, s.v6);
  if (len == 0) return Error::New("wireguard: invalid endpoint");
  size_t done = 0;
  while (done < bufs.size()) {
    size_t n = std::min(bufs.size() - done, kUdpBatch);
    mmsghdr msgs[kUdpBatch];
    iovec iovs[kUdpBatch];
    for (size_t i = 0; i < n; ++i) {
      iovs[i] = {const_cast<uint8_t*>(bufs[done + i].data()), bufs[done + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &ss;
      msgs[i].msg_hdr.msg_namelen = len;
    }
    int r = ::sendmmsg(s.fd, msgs, static_cast<unsigned>(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (s.closed.load(std::memory_order_acquire)) return Error::Closed();
        pollfd pfd{s.fd, POLLOUT, 0};
        (void)::poll(&pfd, 1, 100);
        continue;
      }
      return Error::FromErrno(errno, "sendmmsg");
    }
    done += static_cast<size_t>(r);
  }
  return Error();
}

class UdpBind final : public Bind {
 public:
  ~UdpBind() override { (void)Close(); }

  Result<BindOpenResult> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (s4_ || s6_) return Error::New("wireguard: bind is already open");
    // With port 0 the IPv6 socket must take the port the kernel gave the IPv4 one, which
    // another program may hold on IPv6; try a few ports before giving up.
    for (int attempt = 0;; ++attempt) {
      auto s4 = OpenSocket(false, port, mark_);
      if (!s4.ok()) return Wrap(s4.error(), "wireguard: listen udp4");
      uint16_t actual = LocalPort((*s4)->fd);
      auto s6 = OpenSocket(true, actual, mark_);
      if (!s6.ok()) {
        if (s6.error().IsErrno(EADDRINUSE) && port == 0 && attempt < 10) continue;
        if (!s6.error().IsErrno(EAFNOSUPPORT)) return Wrap(s6.error(), "wireguard: listen udp6");
      } else {
        s6_ = *s6;
      }
      s4_ = *s4;
      port_ = actual;
      break;
    }
    BindOpenResult out;
    out.port = port_;
    for (auto s : {s4_, s6_}) {
      if (!s) continue;
      // Receivers hold the socket only while they run, so after Close its descriptor is
      // released as soon as the last running receiver returns and the port is free again.
      std::weak_ptr<Socket> weak = s;
      out.receivers.push_back([weak](std::span<const MutableByteView> bufs, std::span<size_t> sizes,
                                     std::span<Endpoint> eps) -> Result<size_t> {
        auto sock = weak.lock();
        if (!sock) return Error::Closed();
        return Receive(*sock, bufs, sizes, eps);
      });
    }
    return out;
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (s4_) s4_->Close();
    if (s6_) s6_->Close();
    s4_.reset();
    s6_.reset();
    return Error();
  }

  Error SetMark(uint32_t mark) override {
    std::lock_guard lock(mu_);
    mark_ = mark;
    for (auto& s : {s4_, s6_}) {
      if (s && setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        return Error::FromErrno(errno, "setsockopt SO_MARK");
      }
    }
    return Error();
  }

  Error Send(std::span<const ByteView> bufs, const Endpoint& ep) override {
    std::shared_ptr<Socket> s;
    net::AddrPort dst = ep.dst;
    if (dst.Addr().Is4In6()) dst = net::AddrPort(dst.Addr().Unmap(), dst.Port());
    {
      std::lock_guard lock(mu_);
      s = dst.Addr().Is4() ? s4_ : s6_;
    }
    if (!s) return Error::Closed();
    return SendTo(*s, bufs, dst);
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    QV_ASSIGN_OR_RETURN(auto ap, net::ParseAddrPort(text));
    if (ap.Addr().Is4In6()) ap = net::AddrPort(ap.Addr().Unmap(), ap.Port());
    return Endpoint{ap};
  }

  size_t BatchSize() const override { return kUdpBatch; }

 private:
  std::mutex mu_;
  std::shared_ptr<Socket> s4_;
  std::shared_ptr<Socket> s6_;
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
};

}  // namespace

std::unique_ptr<Bind> NewUdpBind() { return std::make_unique<UdpBind>(); }

}  // namespace qv::wireguard
