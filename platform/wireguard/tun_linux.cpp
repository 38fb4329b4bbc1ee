#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/base/bytes.h"
#include "platform/wireguard/tun.h"

namespace qv::wireguard {
namespace {

// Packets read per call before handing a batch to the device.
constexpr size_t kTunBatch = 128;

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, int wake, std::string name, uint32_t mtu)
      : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  ~LinuxTun() override {
    (void)Close();
    // Readers are gone by now: the device joins them before it destroys its tunnel.
    ::close(fd_);
    ::close(wake_);
  }

  Result<size_t> Read(std::span<const MutableByteView> bufs, std::span<size_t> sizes) override {
    size_t n = std::min({bufs.size(), sizes.size(), kTunBatch});
    size_t got = 0;
    while (got < n) {
      if (closed_.load(std::memory_order_acquire)) return Error::Closed();
      ssize_t r = ::read(fd_, bufs[got].data(), bufs[got].size());
      if (r > 0) {
        sizes[got++] = static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (got > 0) break;
        return Error::FromErrno(errno, "read tun");
      }
      if (got > 0) break;  // hand over what arrived rather than wait for a full batch
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0 && errno != EINTR) return Error::FromErrno(errno, "poll tun");
    }
    return got;
  }

  Error Write(std::span<const ByteView> packets) override {
    for (ByteView p : packets) {
      for (;;) {
        ssize_t r = ::write(fd_, p.data(), p.size());
        if (r >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (closed_.load(std::memory_order_acquire)) return Error::Closed();
          pollfd pfd{fd_, POLLOUT, 0};
          (void)::poll(&pfd, 1, 100);
          continue;
        }
        if (errno == EBADFD || errno == EBADF) return Error::Closed();
        break;  // e.g. EINVAL for a packet the stack refuses: drop it
      }
    }
    return Error();
  }

  std::string Name() const override { return name_; }
  uint32_t Mtu() const override { return mtu_; }
  size_t BatchSize() const override { return kTunBatch; }

  Error Close() override {
    if (!closed_.exchange(true)) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    return Error();
  }

 private:
  int fd_;
  int wake_;
  std::string name_;
  uint32_t mtu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Tun>> CreateLinuxTun(std::string_view name, uint32_t mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return Error::New(StrCat("wireguard: invalid interface name \"", name, "\""));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err, "ioctl TUNSETIFF");
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq mr{};
    std::memcpy(mr.ifr_name, actual.data(), actual.size());
    mr.ifr_mtu = static_cast<int>(mtu);
    int rc = ::ioctl(s, SIOCSIFMTU, &mr);
    int err = errno;
    ::close(s);
    if (rc != 0) {
      ::close(fd);
      return Error::FromErrno(err, "ioctl SIOCSIFMTU");
    }
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err, "eventfd");
  }
  return std::unique_ptr<Tun>(new LinuxTun(fd, wake, std::move(actual), mtu));
}

}  // namespace qv::wireguard
