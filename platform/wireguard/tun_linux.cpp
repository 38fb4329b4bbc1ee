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
#include <optional>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/wireguard/tcp_coalesce.h"
#include "platform/wireguard/tcp_segment.h"
#include "platform/wireguard/tun.h"

namespace qv::wireguard {
namespace {

// Packets read per call before handing a batch to the device.
constexpr size_t kTunBatch = 128;

// The header that IFF_VNET_HDR puts before every packet (struct virtio_net_hdr).
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kVnetNeedsCsum = 1;
constexpr uint8_t kVnetGsoTcpV4 = 1;
constexpr uint8_t kVnetGsoTcpV6 = 4;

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
      // Segments of a large packet read earlier come first.
      if (pending_plan_) {
        while (got < n && pending_next_ < pending_plan_->segments) {
          size_t len = WriteTcpSegment(ByteView(pending_.data(), pending_len_), *pending_plan_,
                                       pending_next_++, bufs[got]);
          if (len != 0) sizes[got++] = len;
        }
        if (pending_next_ >= pending_plan_->segments) pending_plan_.reset();
        continue;
      }
      if (closed_.load(std::memory_order_acquire)) return Error::Closed();
      // Into the split buffer: a large packet is split from there without a copy of it
      // whole, a small one is copied to its slot.
      VnetHeader vh{};
      iovec iov[2] = {{&vh, sizeof vh}, {pending_.data(), pending_.size()}};
      ssize_t r = ::readv(fd_, iov, 2);
      if (r >= static_cast<ssize_t>(sizeof vh)) {
        size_t len = static_cast<size_t>(r) - sizeof vh;
        if (len == 0) continue;
        if (vh.gso_type == kVnetGsoTcpV4 || vh.gso_type == kVnetGsoTcpV6) {
          // A large TCP packet (the system's segmentation left to us): split it here, the
          // checksums of the segments are computed as they are made.
          auto plan = PlanTcpSplit(ByteView(pending_.data(), len), vh.gso_size);
          if (!plan) continue;
          pending_len_ = len;
          pending_plan_ = plan;
          pending_next_ = 0;
          continue;
        }
        if (vh.gso_type != 0) continue;  // nothing else was offered to the system
        if (len > bufs[got].size()) continue;
        std::memcpy(bufs[got].data(), pending_.data(), len);
        if (vh.flags & kVnetNeedsCsum) {
          size_t at = size_t{vh.csum_start} + vh.csum_offset;
          if (vh.csum_start >= len || at + 2 > len) continue;
          uint16_t c = static_cast<uint16_t>(
              ~Checksum16(ByteView(bufs[got].data() + vh.csum_start, len - vh.csum_start)));
          bufs[got][at] = static_cast<uint8_t>(c >> 8);
          bufs[got][at + 1] = static_cast<uint8_t>(c);
        }
        sizes[got++] = len;
        continue;
      }
      if (r >= 0) continue;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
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
    coalescer_.Coalesce(packets, groups_);
    for (const auto& g : groups_) {
      if (g.count > 1 && coalesce_) {
        VnetHeader vh{};
        vh.flags = kVnetNeedsCsum;
        vh.gso_type = g.v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
        vh.hdr_len = static_cast<uint16_t>(g.header_len);
        vh.gso_size = g.segment_size;
        vh.csum_start = static_cast<uint16_t>(g.ip_header_len);
        vh.csum_offset = 16;
        iovec iov[2 + kMaxCoalescedSegments];
        iov[0] = {&vh, sizeof vh};
        iov[1] = {const_cast<uint8_t*>(g.header.data()), g.header_len};
        for (size_t k = 0; k < g.count; ++k) {
          ByteView p = packets[g.first + k];
          iov[2 + k] = {const_cast<uint8_t*>(p.data()) + g.header_len, p.size() - g.header_len};
        }
        Error err = WriteV(iov, 2 + static_cast<int>(g.count));
        if (err.ok()) continue;
        if (err.IsClosed()) return err;
        if (!err.IsErrno(EINVAL)) continue;
        // The system refuses large packets: write segments one by one from now on.
        coalesce_ = false;
      }
      for (size_t k = 0; k < g.count; ++k) {
        VnetHeader vh{};
        ByteView p = packets[g.first + k];
        iovec iov[2] = {{&vh, sizeof vh}, {const_cast<uint8_t*>(p.data()), p.size()}};
        Error err = WriteV(iov, 2);
        if (err.IsClosed()) return err;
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
  // Used only by the one reader: a large packet being split.
  std::vector<uint8_t> pending_ = std::vector<uint8_t>(65536);
  size_t pending_len_ = 0;
  std::optional<TcpSplit> pending_plan_;
  size_t pending_next_ = 0;
  // Used only by the one writer.
  TcpCoalescer coalescer_;
  std::vector<CoalescedGroup> groups_;
  bool coalesce_ = true;

  Error WriteV(iovec* iov, int n) {
    for (;;) {
      ssize_t r = ::writev(fd_, iov, n);
      if (r >= 0) return Error();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (closed_.load(std::memory_order_acquire)) return Error::Closed();
        pollfd pfd{fd_, POLLOUT, 0};
        (void)::poll(&pfd, 1, 100);
        continue;
      }
      if (errno == EBADFD || errno == EBADF) return Error::Closed();
      // e.g. EINVAL for a packet the stack refuses: the caller drops it
      return Error::FromErrno(errno, "write tun");
    }
  }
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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err, "ioctl TUNSETIFF");
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  // Checksums and TCP segmentation left to us: the system hands over large TCP packets,
  // which Read splits, so a bulk transfer costs one read per burst. Without it (an old
  // kernel) packets simply come one by one.
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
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
