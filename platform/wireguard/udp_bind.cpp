#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/base/mutex.h"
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
// Segmentation offload: one send carries up to this many equal datagrams (the oldest kernels
// with it accept 64) and this many bytes; the system splits them at the last moment.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
// The largest datagram the system may hand over with receive coalescing.
constexpr size_t kGroBufferSize = 65536;
// Coalesced datagrams taken per receive call.
constexpr size_t kGroMessages = 32;

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// Datagrams a receive call read but could not yet hand over: runs of equal segments that the
// system coalesced, split as the caller has room. Used only by the socket's one receiver.
struct GroScratch {
  std::unique_ptr<uint8_t[]> data{new uint8_t[kGroMessages * kGroBufferSize]};
  size_t lengths[kGroMessages] = {};
  size_t segment[kGroMessages] = {};  // 0: not coalesced
  Endpoint eps[kGroMessages];
  size_t count = 0;   // messages held
  size_t next = 0;    // the message being split
  size_t offset = 0;  // the next segment's offset within it
};

struct Socket {
  int fd = -1;
  int wake = -1;
  std::atomic<bool> closed{false};
  bool v6 = false;
  // Cleared when the system refuses segmentation offload; then datagrams go one by one.
  std::atomic<bool> gso{true};
  // Set when the system agreed to coalesce received datagrams.
  bool gro = false;
  GroScratch scratch;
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
  int one = 1;
  s->gro = setsockopt(s->fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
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

Endpoint EndpointOf(const sockaddr_storage& ss, socklen_t len) {
  Endpoint ep;
  ep.dst = net::AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (ep.dst.Addr().Is4In6()) ep.dst = net::AddrPort(ep.dst.Addr().Unmap(), ep.dst.Port());
  return ep;
}

// Receives straight into the caller's buffers, one datagram each.
int ReceiveDirect(Socket& s, std::span<const MutableByteView> bufs, std::span<size_t> sizes,
                  std::span<Endpoint> eps, size_t n) {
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
  int r = ::recvmmsg(s.fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  for (int i = 0; i < r; ++i) {
    sizes[i] = msgs[i].msg_len;
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) sizes[i] = 0;  // larger than any message
    eps[i] = EndpointOf(addrs[i], msgs[i].msg_hdr.msg_namelen);
  }
  return r;
}

// Receives up to n (coalesced) datagrams into the socket's scratch space.
int ReceiveCoalesced(Socket& s, size_t n) {
  GroScratch& g = s.scratch;
  n = std::min(n, kGroMessages);
  mmsghdr msgs[kGroMessages];
  iovec iovs[kGroMessages];
  sockaddr_storage addrs[kGroMessages];
  alignas(cmsghdr) uint8_t control[kGroMessages][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < n; ++i) {
    iovs[i] = {g.data.get() + i * kGroBufferSize, kGroBufferSize};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int r = ::recvmmsg(s.fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  for (int i = 0; i < r; ++i) {
    g.lengths[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
    g.segment[i] = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int seg;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) g.segment[i] = static_cast<size_t>(seg);
      }
    }
    g.eps[i] = EndpointOf(addrs[i], msgs[i].msg_hdr.msg_namelen);
  }
  g.count = r > 0 ? static_cast<size_t>(r) : 0;
  g.next = 0;
  g.offset = 0;
  return r;
}

// Hands over held segments while the caller has room; returns how many.
size_t DrainScratch(GroScratch& g, std::span<const MutableByteView> bufs, std::span<size_t> sizes,
                    std::span<Endpoint> eps, size_t n) {
  size_t got = 0;
  while (got < n && g.next < g.count) {
    size_t len = g.lengths[g.next];
    size_t seg = g.segment[g.next] ? g.segment[g.next] : len;
    size_t take = std::min(seg, len - g.offset);
    const uint8_t* src = g.data.get() + g.next * kGroBufferSize + g.offset;
    if (take > 0 && take <= bufs[got].size()) {
      std::memcpy(bufs[got].data(), src, take);
      sizes[got] = take;
    } else {
      sizes[got] = 0;  // an empty or oversized datagram: nothing to hand over
    }
    eps[got] = g.eps[g.next];
    ++got;
    g.offset += take;
    if (take == 0 || g.offset >= len) {
      ++g.next;
      g.offset = 0;
    }
  }
  return got;
}

Result<size_t> Receive(Socket& s, std::span<const MutableByteView> bufs, std::span<size_t> sizes,
                       std::span<Endpoint> eps) {
  size_t n = std::min({bufs.size(), sizes.size(), eps.size(), kUdpBatch});
  if (n == 0) return Error::New("wireguard: empty receive batch");
  for (;;) {
    if (s.closed.load(std::memory_order_acquire)) return Error::Closed();
    size_t got = s.gro ? DrainScratch(s.scratch, bufs, sizes, eps, n) : 0;
    if (got > 0) return got;
    int r;
    if (s.gro) {
      // Each coalesced datagram yields at least one packet, so never take more than fit.
      r = ReceiveCoalesced(s, n);
      if (r > 0) continue;
    } else {
      r = ReceiveDirect(s, bufs, sizes, eps, n);
      if (r > 0) return static_cast<size_t>(r);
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

// Groups bufs[from...] into one message: a run of equal datagrams and at most one shorter
// one to end it, within the offload's limits. Returns how many it takes.
size_t GsoRun(std::span<const ByteView> bufs, size_t from, size_t max) {
  size_t seg = bufs[from].size();
  if (seg == 0) return 1;
  size_t n = 1, bytes = seg;
  while (from + n < bufs.size() && n < max && bytes + bufs[from + n].size() <= kMaxGsoBytes) {
    size_t len = bufs[from + n].size();
    if (len > seg || len == 0) break;
    bytes += len;
    ++n;
    if (len < seg) break;
  }
  return n;
}

Error SendTo(Socket& s, std::span<const ByteView> bufs, const net::AddrPort& dst) {
  sockaddr_storage ss;
  socklen_t len = dst.ToSockaddr(ss, s.v6);
  if (len == 0) return Error::New("wireguard: invalid endpoint");
  size_t done = 0;
  while (done < bufs.size()) {
    bool gso = s.gso.load(std::memory_order_relaxed);
    mmsghdr msgs[kUdpBatch];
    iovec iovs[kUdpBatch];
    size_t firsts[kUdpBatch + 1];
    alignas(cmsghdr) uint8_t control[kUdpBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t nmsgs = 0, at = done;
    // At most kUdpBatch datagrams per call, however they are grouped into messages.
    size_t limit = std::min(bufs.size(), done + kUdpBatch);
    while (at < limit) {
      size_t run = gso ? GsoRun(bufs.first(limit), at, kMaxGsoSegments) : 1;
      for (size_t k = 0; k < run; ++k) {
        iovs[at - done + k] = {const_cast<uint8_t*>(bufs[at + k].data()), bufs[at + k].size()};
      }
      mmsghdr& m = msgs[nmsgs];
      m = {};
      m.msg_hdr.msg_iov = &iovs[at - done];
      m.msg_hdr.msg_iovlen = run;
      m.msg_hdr.msg_name = &ss;
      m.msg_hdr.msg_namelen = len;
      if (run > 1) {
        m.msg_hdr.msg_control = control[nmsgs];
        m.msg_hdr.msg_controllen = sizeof control[nmsgs];
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = static_cast<uint16_t>(bufs[at].size());
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      firsts[nmsgs++] = at;
      at += run;
    }
    firsts[nmsgs] = at;
    int r = ::sendmmsg(s.fd, msgs, static_cast<unsigned>(nmsgs), 0);
    if (r < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (s.closed.load(std::memory_order_acquire)) return Error::Closed();
        pollfd pfd{s.fd, POLLOUT, 0};
        (void)::poll(&pfd, 1, 100);
        continue;
      }
      // A system or route without segmentation offload refuses it (EIO, EINVAL); send the
      // datagrams one by one from now on.
      if (gso && msgs[0].msg_hdr.msg_controllen != 0 && (err == EIO || err == EINVAL)) {
        s.gso.store(false, std::memory_order_relaxed);
        continue;
      }
      return Error::FromErrno(err, "sendmmsg");
    }
    done = firsts[r];
  }
  return Error();
}

class UdpBind final : public Bind {
 public:
  ~UdpBind() override { (void)Close(); }

  Result<BindOpenResult> Open(uint16_t port) override {
    qv::MutexLock lock(mu_);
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
    qv::MutexLock lock(mu_);
    if (s4_) s4_->Close();
    if (s6_) s6_->Close();
    s4_.reset();
    s6_.reset();
    return Error();
  }

  Error SetMark(uint32_t mark) override {
    qv::MutexLock lock(mu_);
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
      qv::MutexLock lock(mu_);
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
  qv::Mutex mu_;
  std::shared_ptr<Socket> s4_;
  std::shared_ptr<Socket> s6_;
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
};

}  // namespace

std::unique_ptr<Bind> NewUdpBind() { return std::make_unique<UdpBind>(); }

}  // namespace qv::wireguard
