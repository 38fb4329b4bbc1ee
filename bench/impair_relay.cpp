// A UDP relay that impairs the path between two hosts the way a reordering, delaying network
// does: each datagram is, with a given probability, forwarded at once, and otherwise held for a
// fixed delay, so the ones sent at once overtake those held before them. One thread per
// direction. On SIGINT or SIGTERM it prints what it did per direction and exits.
//
//   impair_relay LISTEN_A PEER_A LISTEN_B PEER_B [-r PERCENT] [-d MILLISECONDS] [-s SEED]
//
// Datagrams from PEER_A to LISTEN_A leave from LISTEN_B to PEER_B, and back the other way.
// Addresses are IPv4 ADDRESS:PORT. Nothing is dropped on purpose: when the hold queue is
// full a datagram is dropped and counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBatch = 64;
constexpr size_t kSlot = 2048;          // the path's datagrams fit (veth MTU 1500)
constexpr size_t kHeldSlots = 1 << 15;  // 64 MiB per direction: ~20 ms at 10 Gbit/s
constexpr int kSocketBuffer = 16 << 20;

std::atomic<bool> stop{false};

bool ParseAddr(const char* text, sockaddr_in& out) {
  std::string s(text);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  char* end = nullptr;
  long port = std::strtol(s.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int Bind(const sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int size = kSocketBuffer;
  // A relay that drops datagrams itself would measure its own buffers, not the tunnel.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Stats {
  uint64_t received = 0, at_once = 0, held = 0, dropped = 0, foreign = 0, send_errors = 0;
};

// One direction: reads from `in` (only datagrams from `from`), writes from `out` to `to`.
class Direction {
 public:
  Direction(int in, int out, sockaddr_in from, sockaddr_in to, unsigned percent, int64_t delay_ns,
            uint64_t seed)
      : in_(in),
        out_(out),
        from_(from),
        to_(to),
        percent_(percent),
        delay_ns_(delay_ns),
        rng_(seed | 1),
        held_(kHeldSlots * kSlot),
        held_len_(kHeldSlots),
        held_due_(kHeldSlots),
        scratch_(kBatch * kSlot) {}

  void Run() {
    mmsghdr rmsg[kBatch];
    iovec riov[kBatch];
    sockaddr_in src[kBatch];
    while (!stop.load(std::memory_order_relaxed)) {
      int64_t now = NowNs();
      int64_t wait_ns = 100000000;  // wake now and then to notice stop
      if (count_ > 0) wait_ns = std::max<int64_t>(0, held_due_[head_] - now);
      if (wait_ns > 0) {
        pollfd pfd{in_, POLLIN, 0};
        timespec ts{static_cast<time_t>(wait_ns / 1000000000),
                    static_cast<long>(wait_ns % 1000000000)};
        if (ppoll(&pfd, 1, &ts, nullptr) < 0 && errno != EINTR) {
          std::perror("impair_relay: ppoll");
          return;
        }
      }
      for (size_t i = 0; i < kBatch; ++i) {
        riov[i] = {scratch_.data() + i * kSlot, kSlot};
        std::memset(&rmsg[i], 0, sizeof rmsg[i]);
        rmsg[i].msg_hdr.msg_iov = &riov[i];
        rmsg[i].msg_hdr.msg_iovlen = 1;
        rmsg[i].msg_hdr.msg_name = &src[i];
        rmsg[i].msg_hdr.msg_namelen = sizeof src[i];
      }
      int n = recvmmsg(in_, rmsg, kBatch, MSG_DONTWAIT, nullptr);
      now = NowNs();
      // What is due goes first: it arrived before anything read just now.
      FlushDue(now);
      for (int i = 0; i < n; ++i) {
        if (src[i].sin_addr.s_addr != from_.sin_addr.s_addr || src[i].sin_port != from_.sin_port ||
            (rmsg[i].msg_hdr.msg_flags & MSG_TRUNC)) {
          ++stats_.foreign;
          continue;
        }
        ++stats_.received;
        const uint8_t* data = scratch_.data() + i * kSlot;
        size_t len = rmsg[i].msg_len;
        if (Roll() < percent_) {
          ++stats_.at_once;
          Queue(data, len);
        } else if (count_ == kHeldSlots) {
          ++stats_.dropped;
        } else {
          size_t tail = (head_ + count_) % kHeldSlots;
          std::memcpy(held_.data() + tail * kSlot, data, len);
          held_len_[tail] = len;
          held_due_[tail] = now + delay_ns_;
          ++count_;
          ++stats_.held;
        }
      }
      Send();
    }
  }

  const Stats& stats() const { return stats_; }

 private:
  int in_, out_;
  sockaddr_in from_, to_;
  unsigned percent_;
  int64_t delay_ns_;
  uint64_t rng_;
  Stats stats_;
  // The held datagrams, a ring in arrival (and so due) order.
  std::vector<uint8_t> held_;
  std::vector<size_t> held_len_;
  std::vector<int64_t> held_due_;
  size_t head_ = 0, count_ = 0;
  std::vector<uint8_t> scratch_;
  // Datagrams queued for one sendmmsg; pointers into scratch_ or held_, valid until Send.
  mmsghdr smsg_[2 * kBatch];
  iovec siov_[2 * kBatch];
  size_t queued_ = 0;
  size_t release_ = 0;  // held slots queued for sending, freed once sent

  unsigned Roll() {
    // xorshift64*: plenty for choosing which datagrams overtake.
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return static_cast<unsigned>((rng_ * 2685821657736338717ull >> 32) % 100);
  }

  void Queue(const uint8_t* data, size_t len) {
    if (queued_ == 2 * kBatch) Send();
    siov_[queued_] = {const_cast<uint8_t*>(data), len};
    std::memset(&smsg_[queued_], 0, sizeof smsg_[queued_]);
    smsg_[queued_].msg_hdr.msg_iov = &siov_[queued_];
    smsg_[queued_].msg_hdr.msg_iovlen = 1;
    smsg_[queued_].msg_hdr.msg_name = &to_;
    smsg_[queued_].msg_hdr.msg_namelen = sizeof to_;
    ++queued_;
  }

  void FlushDue(int64_t now) {
    while (count_ - release_ > 0) {
      size_t at = (head_ + release_) % kHeldSlots;
      if (held_due_[at] > now) break;
      if (queued_ == 2 * kBatch) Send();
      at = (head_ + release_) % kHeldSlots;
      Queue(held_.data() + at * kSlot, held_len_[at]);
      ++release_;
    }
    Send();
  }

  void Send() {
    size_t done = 0;
    while (done < queued_) {
      // Blocking: a full send buffer slows the relay down instead of losing datagrams.
      int r = sendmmsg(out_, smsg_ + done, static_cast<unsigned>(queued_ - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        ++stats_.send_errors;
        ++done;  // skip the one that failed
        continue;
      }
      done += static_cast<size_t>(r);
    }
    queued_ = 0;
    head_ = (head_ + release_) % kHeldSlots;
    count_ -= release_;
    release_ = 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s LISTEN_A PEER_A LISTEN_B PEER_B [-r PERCENT] [-d MILLISECONDS] "
                 "[-s SEED]\n",
                 argv[0]);
    return 2;
  }
  sockaddr_in listen_a, peer_a, listen_b, peer_b;
  if (!ParseAddr(argv[1], listen_a) || !ParseAddr(argv[2], peer_a) ||
      !ParseAddr(argv[3], listen_b) || !ParseAddr(argv[4], peer_b)) {
    std::fprintf(stderr, "impair_relay: addresses are IPv4 ADDRESS:PORT\n");
    return 2;
  }
  unsigned percent = 25;
  double delay_ms = 5;
  uint64_t seed = 1;
  for (int i = 5; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "-r") {
      percent = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (opt == "-d") {
      delay_ms = std::strtod(argv[i + 1], nullptr);
    } else if (opt == "-s") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "impair_relay: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if ((argc - 5) % 2 != 0 || percent > 100 || delay_ms < 0) {
    std::fprintf(stderr, "impair_relay: bad options\n");
    return 2;
  }
  int fd_a = Bind(listen_a), fd_b = Bind(listen_b);
  if (fd_a < 0 || fd_b < 0) {
    std::perror("impair_relay: bind");
    return 1;
  }
  // The hold times are a few milliseconds: wake close to them.
  (void)prctl(PR_SET_TIMERSLACK, 1000UL);

  // Threads inherit the mask, so only sigwait below sees the signals.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto delay_ns = static_cast<int64_t>(delay_ms * 1e6);
  auto a_to_b = std::make_unique<Direction>(fd_a, fd_b, peer_a, peer_b, percent, delay_ns, seed);
  auto b_to_a =
      std::make_unique<Direction>(fd_b, fd_a, peer_b, peer_a, percent, delay_ns, seed * 7919 + 1);
  std::thread t1([&] { a_to_b->Run(); });
  std::thread t2([&] { b_to_a->Run(); });
  std::printf("impair_relay: ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  stop = true;
  t1.join();
  t2.join();
  for (auto [name, d] : {std::pair{"a->b", a_to_b.get()}, std::pair{"b->a", b_to_a.get()}}) {
    const Stats& s = d->stats();
    std::printf(
        "impair_relay %s: received %llu, at once %llu, held %llu, dropped %llu, foreign %llu, "
        "send errors %llu\n",
        name, static_cast<unsigned long long>(s.received),
        static_cast<unsigned long long>(s.at_once), static_cast<unsigned long long>(s.held),
        static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.foreign),
        static_cast<unsigned long long>(s.send_errors));
  }
  close(fd_a);
  close(fd_b);
  return 0;
}
