// Our device against wireguard-go and against itself, each in a network namespace of its own
// joined by a veth pair, configured with the standard wg tool through the configuration socket.
// Needs root; every namespace and process the test starts is removed again, also on failure.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/crypto/random.h"
#include "platform/proc/command.h"
#include "platform/wireguard/messages.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/xchacha20poly1305.h"
#include "test/support/child.h"

#ifndef QV_WG_PATH
#error "QV_WG_PATH must name the qv-wg binary"
#endif

namespace qv::wireguard {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kWg = "/usr/bin/wg";
constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";
constexpr const char* kIperf = "/usr/bin/iperf3";
constexpr const char* kPing = "/usr/bin/ping";
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kPort = 51820;
// Length of each iperf3 run, per direction.
constexpr int kIperfSeconds = 3;

enum class Impl { kOurs, kGo };
const char* ImplName(Impl i) { return i == Impl::kOurs ? "ours" : "wireguard-go"; }

Result<std::string> RunCmd(std::vector<std::string> argv, std::optional<std::string> input = {},
                           Duration timeout = 20s) {
  proc::Command cmd;
  cmd.path = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.input = std::move(input);
  cmd.timeout = timeout;
  QV_ASSIGN_OR_RETURN(auto out, proc::Run(Background(), cmd));
  return out.output;
}

// One side: a namespace, its end of the veth pair and a WireGuard implementation in it.
struct Side {
  std::string ns, veth, iface, addr, tunnel_ip;
  Impl impl = Impl::kOurs;
  std::string priv{}, pub{}, key_file{};
  pid_t pid = -1;
  std::string log{};
};

class InteropTest : public testing::TestWithParam<std::pair<Impl, Impl>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    for (const char* tool : {kIp, kWg, kWireguardGo, kIperf, kPing, kPython, QV_WG_PATH}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    std::string id = std::to_string(getpid() % 100000) + std::to_string(serial_++);
    dir_ = StrCat("/tmp/qvwg-", id);
    std::filesystem::create_directories(dir_);
    a_.ns = StrCat("qvwg-", id, "-a");
    a_.veth = StrCat("qvwa", id);
    a_.iface = StrCat("qwa", id);
    a_.addr = "192.168.241.1";
    a_.tunnel_ip = "10.77.0.1";
    b_.ns = StrCat("qvwg-", id, "-b");
    b_.veth = StrCat("qvwb", id);
    b_.iface = StrCat("qwb", id);
    b_.addr = "192.168.241.2";
    b_.tunnel_ip = "10.77.0.2";
    a_.impl = GetParam().first;
    b_.impl = GetParam().second;
    ASSERT_TRUE(Sh({kIp, "netns", "add", a_.ns}));
    made_a_ = true;
    ASSERT_TRUE(Sh({kIp, "netns", "add", b_.ns}));
    made_b_ = true;
    ASSERT_TRUE(Sh({kIp, "link", "add", a_.veth, "netns", a_.ns, "type", "veth", "peer", "name",
                    b_.veth, "netns", b_.ns}));
    for (Side* s : {&a_, &b_}) {
      ASSERT_TRUE(Sh({kIp, "-n", s->ns, "addr", "add", s->addr + "/24", "dev", s->veth}));
      ASSERT_TRUE(Sh({kIp, "-n", s->ns, "link", "set", s->veth, "up"}));
      ASSERT_TRUE(Sh({kIp, "-n", s->ns, "link", "set", "lo", "up"}));
      auto priv = RunCmd({kWg, "genkey"});
      ASSERT_TRUE(priv.ok());
      s->priv = TrimRight(*priv, kSpaceLF);
      auto pub = RunCmd({kWg, "pubkey"}, s->priv + "\n");
      ASSERT_TRUE(pub.ok());
      s->pub = TrimRight(*pub, kSpaceLF);
      s->key_file = StrCat(dir_, "/", s->iface, ".key");
      int fd = ::open(s->key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, s->priv.data(), s->priv.size()), static_cast<ssize_t>(s->priv.size()));
      ::close(fd);
      ASSERT_NO_FATAL_FAILURE(Start(*s));
    }
    ASSERT_NO_FATAL_FAILURE(Configure(a_, b_, true));
    ASSERT_NO_FATAL_FAILURE(Configure(b_, a_, true));
  }

  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      if (s->pid > 0) {
        testsupport::EndChild(s->pid, 3s);
        s->pid = -1;
      }
      if (!s->iface.empty()) ::unlink(StrCat("/var/run/wireguard/", s->iface, ".sock").c_str());
    }
    if (made_a_) (void)RunCmd({kIp, "netns", "del", a_.ns});
    if (made_b_) (void)RunCmd({kIp, "netns", "del", b_.ns});
    if (HasFailure()) {
      for (Side* s : {&a_, &b_}) {
        std::ifstream f(s->log);
        std::stringstream ss;
        ss << f.rdbuf();
        std::printf("--- log of %s in %s ---\n%s\n", ImplName(s->impl), s->ns.c_str(),
                    ss.str().c_str());
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs a command that must succeed; reports its output when it does not.
  bool Sh(std::vector<std::string> argv, std::string* out = nullptr, Duration timeout = 20s) {
    auto r = RunCmd(argv, std::nullopt, timeout);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      return false;
    }
    if (out) *out = *r;
    return true;
  }
  Result<std::string> InNs(const Side& s, std::vector<std::string> argv, Duration timeout = 20s) {
    std::vector<std::string> full = {kIp, "netns", "exec", s.ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunCmd(full, std::nullopt, timeout);
  }

  // Starts the implementation in the side's namespace, in the foreground, logging to a file.
  void Start(Side& s) {
    s.log = StrCat(dir_, "/", s.iface, ".log");
    std::vector<std::string> argv = {kIp, "netns", "exec", s.ns};
    if (s.impl == Impl::kGo) {
      argv.insert(argv.end(), {kWireguardGo, "-f", s.iface});
    } else {
      argv.insert(argv.end(), {QV_WG_PATH, s.iface});
    }
    pid_t pid = testsupport::SpawnLogged(argv, s.log, {{"LOG_LEVEL", "verbose"}});
    ASSERT_GE(pid, 0);
    s.pid = pid;
    std::string sock = StrCat("/var/run/wireguard/", s.iface, ".sock");
    auto until = std::chrono::steady_clock::now() + 10s;
    while (access(sock.c_str(), F_OK) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << ImplName(s.impl) << " did not start";
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(Sh({kIp, "-n", s.ns, "addr", "add", s.tunnel_ip + "/24", "dev", s.iface}));
    ASSERT_TRUE(Sh({kIp, "-n", s.ns, "link", "set", s.iface, "mtu", "1420", "up"}));
  }

  // Configures self with other as its one peer.
  void Configure(const Side& self, const Side& other, bool with_key) {
    std::vector<std::string> argv = {kWg, "set", self.iface};
    if (with_key) {
      argv.insert(argv.end(), {"private-key", self.key_file, "listen-port", std::to_string(kPort)});
    }
    argv.insert(argv.end(), {"peer", other.pub, "allowed-ips", other.tunnel_ip + "/32", "endpoint",
                             StrCat(other.addr, ":", kPort)});
    auto r = InNs(self, argv);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  bool Ping(const Side& from, const Side& to) {
    auto r = InNs(from, {kPing, "-c", "3", "-i", "0.2", "-W", "3", to.tunnel_ip});
    if (!r.ok())
      ADD_FAILURE() << "ping " << ImplName(from.impl) << " -> " << ImplName(to.impl) << ": "
                    << r.error().message();
    return r.ok();
  }

  // Bits per second of a kIperfSeconds run from client to server.
  double Iperf(const Side& client, const Side& server) {
    std::vector<std::string> sargv = {kIp,  "netns", "exec", server.ns,       kIperf,
                                      "-s", "-1",    "-B",   server.tunnel_ip};
    pid_t spid = ::fork();
    if (spid == 0) {
      int fd = ::open("/dev/null", O_WRONLY);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (auto& a : sargv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    double bps = 0;
    for (int attempt = 0; attempt < 50 && bps == 0; ++attempt) {
      auto r = InNs(
          client, {kIperf, "-c", server.tunnel_ip, "-t", std::to_string(kIperfSeconds), "-f", "m"},
          std::chrono::seconds(kIperfSeconds + 15));
      if (!r.ok()) {
        // The server may not listen yet.
        std::this_thread::sleep_for(50ms);
        continue;
      }
      // "... 1234 Mbits/sec ... receiver"
      std::istringstream lines(*r);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.find("receiver") == std::string::npos) continue;
        size_t at = line.find(" Mbits/sec");
        if (at == std::string::npos) continue;
        size_t start = line.rfind(' ', at - 1);
        bps = std::stod(line.substr(start + 1, at - start - 1)) * 1e6;
      }
      if (bps == 0) ADD_FAILURE() << "iperf3 output without a result:\n" << *r;
      break;
    }
    testsupport::EndChild(spid, 2s);
    return bps;
  }

  // Sends 24 MiB of pseudo-random bytes over TCP from client to server through the tunnel and
  // reports whether the server received exactly them (iperf3 does not look at its data).
  bool TransferIntact(const Side& client, const Side& server) {
    std::string out_file = StrCat(dir_, "/received-", server.iface);
    std::string server_py = StrCat(
        "import hashlib,socket\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('",
        server.tunnel_ip,
        "', 5301)); s.listen(1); s.settimeout(20)\n"
        "c,_=s.accept(); c.settimeout(20); h=hashlib.sha256(); n=0\n"
        "while True:\n"
        "  d=c.recv(1<<20)\n"
        "  if not d: break\n"
        "  h.update(d); n+=len(d)\n"
        "open('",
        out_file, "','w').write('%d %s' % (n, h.hexdigest()))\n");
    std::string client_py = StrCat(
        "import hashlib,random,socket,time\n"
        "data=random.Random(7).randbytes(24<<20)\n"
        "for i in range(100):\n"
        "  try:\n"
        "    c=socket.create_connection(('",
        server.tunnel_ip,
        "', 5301), timeout=20); break\n"
        "  except OSError: time.sleep(0.05)\n"
        "c.sendall(data); c.close()\n"
        "print('%d %s' % (len(data), hashlib.sha256(data).hexdigest()))\n");
    std::vector<std::string> sargv = {kIp, "netns", "exec", server.ns, kPython, "-c", server_py};
    pid_t spid = ::fork();
    if (spid == 0) {
      std::vector<char*> args;
      for (auto& a : sargv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    auto sent = InNs(client, {kPython, "-c", client_py}, 40s);
    bool reaped = testsupport::ReapWithin(spid, 20s);
    if (!reaped) {
      ::kill(spid, SIGKILL);
      testsupport::ReapWithin(spid, 2s);
    }
    if (!sent.ok()) {
      ADD_FAILURE() << "transfer client: " << sent.error().message();
      return false;
    }
    std::ifstream f(out_file);
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_EQ(got.str(), TrimRight(*sent, kSpaceLF))
        << ImplName(client.impl) << " -> " << ImplName(server.impl);
    return got.str() == TrimRight(*sent, kSpaceLF);
  }

  // The one peer's value of a "wg show IFACE <what>" listing.
  std::vector<std::string> Show(const Side& s, const char* what) {
    auto r = InNs(s, {kWg, "show", s.iface, what});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    std::vector<std::string> fields;
    if (!r.ok()) return fields;
    std::istringstream in(std::string(TrimRight(*r, kSpaceLF)));
    std::string f;
    while (in >> f) fields.push_back(f);
    return fields;
  }

  void Throughput() {
    double ab = Iperf(a_, b_), ba = Iperf(b_, a_);
    EXPECT_GT(ab, 0);
    EXPECT_GT(ba, 0);
    std::string label = StrCat(ImplName(a_.impl), " <-> ", ImplName(b_.impl));
    std::printf("THROUGHPUT %s: a->b %.0f Mbit/s, b->a %.0f Mbit/s\n", label.c_str(), ab / 1e6,
                ba / 1e6);
    RecordProperty("a_to_b_mbps", static_cast<int>(ab / 1e6));
    RecordProperty("b_to_a_mbps", static_cast<int>(ba / 1e6));
  }

  static inline int serial_ = 0;
  std::string dir_;
  Side a_, b_;
  bool made_a_ = false, made_b_ = false;
};

using Pair = std::pair<Impl, Impl>;

TEST_P(InteropTest, PingRoamReaddAndThroughput) {
  // A initiates.
  ASSERT_TRUE(Ping(a_, b_));
  ASSERT_TRUE(Ping(b_, a_));

  // Our side reports a recent handshake and counters that grow with traffic.
  for (const Side* s : {&a_, &b_}) {
    if (s->impl != Impl::kOurs) continue;
    auto hs = Show(*s, "latest-handshakes");
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(hs[0], (s == &a_ ? b_ : a_).pub);
    long long when = std::stoll(hs[1]);
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    EXPECT_LE(now - when, 30) << "handshake too old";
    auto t1 = Show(*s, "transfer");
    ASSERT_EQ(t1.size(), 3u);
    ASSERT_TRUE(Ping(a_, b_));
    auto t2 = Show(*s, "transfer");
    ASSERT_EQ(t2.size(), 3u);
    EXPECT_GT(std::stoll(t2[1]), std::stoll(t1[1])) << "rx did not grow";
    EXPECT_GT(std::stoll(t2[2]), std::stoll(t1[2])) << "tx did not grow";
  }

  // Both drop and re-add each other, so no session survives; then B initiates.
  for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    ASSERT_TRUE(InNs(*self, {kWg, "set", self->iface, "peer", other->pub, "remove"}).ok());
    auto peers = InNs(*self, {kWg, "show", self->iface, "peers"});
    ASSERT_TRUE(peers.ok());
    EXPECT_EQ(TrimRight(*peers, kSpaceLF), "");
  }
  ASSERT_NO_FATAL_FAILURE(Configure(a_, b_, false));
  ASSERT_NO_FATAL_FAILURE(Configure(b_, a_, false));
  ASSERT_TRUE(Ping(b_, a_));
  ASSERT_TRUE(Ping(a_, b_));

  // B moves to a second address; A follows the source of B's authenticated packets.
  // (Deleting a primary address takes its secondaries with it, so the old one goes first.)
  ASSERT_TRUE(Sh({kIp, "-n", b_.ns, "addr", "del", b_.addr + "/24", "dev", b_.veth}));
  ASSERT_TRUE(Sh({kIp, "-n", b_.ns, "addr", "add", "192.168.241.4/24", "dev", b_.veth}));
  // And its port changes, as behind a NAT that remapped it (this also makes wireguard-go drop
  // the source address it had pinned).
  ASSERT_TRUE(InNs(b_, {kWg, "set", b_.iface, "listen-port", std::to_string(kPort + 1)}).ok());
  ASSERT_TRUE(Ping(b_, a_));
  ASSERT_TRUE(Ping(a_, b_));
  auto ep = Show(a_, "endpoints");
  ASSERT_EQ(ep.size(), 2u);
  EXPECT_EQ(ep[1], StrCat("192.168.241.4:", kPort + 1));

  // Bulk data arrives unaltered both ways (the receiving side joins TCP segments).
  EXPECT_TRUE(TransferIntact(a_, b_));
  EXPECT_TRUE(TransferIntact(b_, a_));

  ASSERT_NO_FATAL_FAILURE(Throughput());
}

// Instrumented builds run the device several times slower, so floods are scaled down to stay
// within what the same code can answer there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kFloodScale = 10;
#else
constexpr int kFloodScale = 1;
#endif

// Sends handshake initiations from its own namespace to a responder as fast as one thread can:
// they carry a valid MAC1 (the flooder knows the responder's public key) and a junk payload.
// With use_cookie it also opens the cookie replies it gets and from then on adds a valid MAC2,
// as an attacker who can receive at its address would.
class Flooder {
 public:
  struct Counts {
    uint64_t sent = 0, with_mac2 = 0, cookie_replies = 0;
  };

  Flooder(const std::string& ns, const std::string& src, const std::string& dst, int port,
          const Key& responder, bool use_cookie, int rate, int burst)
      : ns_(ns),
        src_(src),
        dst_(dst),
        port_(port),
        use_cookie_(use_cookie),
        rate_(rate),
        burst_(burst) {
    static constexpr std::string_view kMac1 = "mac1----", kCookie = "cookie--";
    mac1_key_ = Hash(AsBytes(kMac1), responder);
    cookie_key_ = Hash(AsBytes(kCookie), responder);
    (void)crypto::RandomBytes(body_);
  }
  ~Flooder() { (void)Stop(); }

  // Starts sending; false when the socket in the namespace could not be made.
  bool Start() {
    // The sender owns the promise: nothing of this frame is touched once Start has returned.
    std::promise<bool> opened;
    std::future<bool> ok = opened.get_future();
    sender_ = std::thread([this, opened = std::move(opened)]() mutable {
      const bool ready = Open();
      opened.set_value(ready);
      if (ready) SendLoop();
    });
    if (!ok.get()) return false;
    receiver_ = std::thread([this] { ReceiveLoop(); });
    return true;
  }

  // Waits until the responder answers the flood with cookie replies (it is under load) and, with
  // use_cookie, until this flooder holds a cookie; false when that did not happen within limit.
  bool WaitLoaded(std::chrono::milliseconds limit) {
    qv::UniqueLock lock(mu_);
    return loaded_.wait_for(lock, limit, [&]() QV_REQUIRES(mu_) {
      return replies_.load() > 0 && (!use_cookie_ || cookie_);
    });
  }

  Counts Stop() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {sent_.load(), with_mac2_.load(), replies_.load()};
  }

 private:
  static constexpr uint32_t kRing = 1 << 16;

  bool Open() {
    int nsfd = ::open(StrCat("/var/run/netns/", ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return false;
    // Only this thread moves into the namespace; the socket stays there.
    bool ok = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (!ok) return false;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Room for the replies to a burst, so the count measures the responder, not this socket.
    int buf = 8 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, src_.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, dst_.c_str(), &a.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  // The n-th initiation up to its MAC2; the same n always gives the same bytes.
  void Build(uint32_t n, std::array<uint8_t, kInitiationSize>& msg) {
    std::memcpy(msg.data(), body_.data(), msg.size());
    StoreLe32(msg.data(), kTypeInitiation);
    StoreLe32(msg.data() + 4, n);
    auto mac1 = Mac(mac1_key_, ByteView(msg).first(Mac1Offset(msg.size())));
    std::memcpy(msg.data() + Mac1Offset(msg.size()), mac1.data(), kMacSize);
    std::memset(msg.data() + Mac2Offset(msg.size()), 0, kMacSize);
  }

  void SendLoop() {
    std::array<uint8_t, kInitiationSize> msg;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 1; !stop_; ++n) {
      // Paced in bursts, as a sender with a fixed budget would.
      if (n % burst_ == 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000ull / rate_));
      }
      Build(n % kRing, msg);
      bool mac2 = false;
      {
        qv::MutexLock lock(mu_);
        if (cookie_) {
          auto m = Mac(*cookie_, ByteView(msg).first(Mac2Offset(msg.size())));
          std::memcpy(msg.data() + Mac2Offset(msg.size()), m.data(), kMacSize);
          mac2 = true;
        }
      }
      if (::send(fd_, msg.data(), msg.size(), 0) == static_cast<ssize_t>(msg.size())) {
        sent_.fetch_add(1, std::memory_order_relaxed);
        if (mac2) with_mac2_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  void ReceiveLoop() {
    std::array<uint8_t, 256> buf;
    std::array<uint8_t, kInitiationSize> msg;
    while (!stop_) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        pollfd p{fd_, POLLIN, 0};
        (void)::poll(&p, 1, 50);
        continue;
      }
      auto reply = CookieReplyMessage::Parse(ByteView(buf.data(), static_cast<size_t>(n)));
      if (!reply) continue;
      if (replies_.fetch_add(1, std::memory_order_relaxed) == 0) {
        // Under the lock, so a waiter between its check and its wait cannot miss it.
        qv::MutexLock lock(mu_);
        loaded_.notify_all();
      }
      if (!use_cookie_) continue;
      Build(reply->receiver, msg);
      auto cookie = XChaCha20Poly1305Open(cookie_key_, reply->nonce, reply->encrypted_cookie,
                                          ByteView(msg).subspan(Mac1Offset(msg.size()), kMacSize));
      if (!cookie.ok() || cookie->size() != kCookieSize) continue;
      qv::MutexLock lock(mu_);
      cookie_.emplace();
      std::memcpy(cookie_->data(), cookie->data(), kCookieSize);
      loaded_.notify_all();
    }
  }

  std::string ns_, src_, dst_;
  int port_;
  bool use_cookie_;
  int rate_;   // initiations per second
  int burst_;  // sent back to back
  Key mac1_key_, cookie_key_;
  std::array<uint8_t, kInitiationSize> body_;
  int fd_ = -1;
  std::thread sender_, receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, with_mac2_{0}, replies_{0};
  qv::Mutex mu_;
  qv::CondVar loaded_;  // at the first reply and the cookie
  std::optional<std::array<uint8_t, kCookieSize>> cookie_ QV_GUARDED_BY(mu_);
};

// A responder flooded with initiations from a second address still completes a real peer's
// fresh handshake: the flood gets cookie replies, and once it has a cookie, its address is held
// to a small rate. The real peer is a side of the pair; the flooder sits in a third namespace
// behind its own link to the responder. How fast the peer gets through depends on the machine's
// speed as much as on the device, so that figure is bench/wireguard_flood's; here the handshake
// only has to happen.
class HandshakeFloodTest : public InteropTest {
 protected:
  void SetUp() override {
    InteropTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string id = std::to_string(getpid() % 100000) + std::to_string(serial_++);
    flood_ns_ = StrCat("qvwg-", id, "-c");
    ASSERT_TRUE(Sh({kIp, "netns", "add", flood_ns_}));
    made_flood_ = true;
    std::string vc = StrCat("qvwc", id), vb = StrCat("qvwd", id);
    ASSERT_TRUE(Sh({kIp, "link", "add", vc, "netns", flood_ns_, "type", "veth", "peer", "name", vb,
                    "netns", b_.ns}));
    ASSERT_TRUE(Sh({kIp, "-n", flood_ns_, "addr", "add", StrCat(kFloodAddr, "/24"), "dev", vc}));
    ASSERT_TRUE(Sh({kIp, "-n", flood_ns_, "link", "set", vc, "up"}));
    ASSERT_TRUE(Sh({kIp, "-n", b_.ns, "addr", "add", StrCat(kFloodTarget, "/24"), "dev", vb}));
    ASSERT_TRUE(Sh({kIp, "-n", b_.ns, "link", "set", vb, "up"}));
  }
  void TearDown() override {
    if (made_flood_) (void)RunCmd({kIp, "netns", "del", flood_ns_});
    InteropTest::TearDown();
  }

  // Seconds from the real peer's first packet to its completed handshake with the responder
  // under a flood; negative when it did not complete within limit.
  double HandshakeUnderFlood(bool use_cookie, int rate, int burst, Flooder::Counts& counts) {
    auto key = Base64Decode(b_.pub);
    EXPECT_TRUE(key.ok() && key->size() == kKeySize);
    if (!key.ok() || key->size() != kKeySize) return -1;
    Key responder;
    std::memcpy(responder.data(), key->data(), kKeySize);
    Flooder flood(flood_ns_, kFloodAddr, kFloodTarget, kPort, responder, use_cookie, rate, burst);
    EXPECT_TRUE(flood.Start()) << "flooder socket";
    EXPECT_TRUE(flood.WaitLoaded(kLoadLimit)) << "the responder never answered the flood";
    // Then a steady flood, so the figures describe one rather than its first moments.
    std::this_thread::sleep_for(kSteadyFlood);
    auto start = std::chrono::steady_clock::now();
    // One packet into the tunnel starts the handshake; the peer retries on its own.
    std::vector<std::string> argv = {kIp,  "netns", "exec", a_.ns, kPing,
                                     "-c", "1",     "-W",   "1",   b_.tunnel_ip};
    pid_t ping = ::fork();
    if (ping == 0) {
      int fd = ::open("/dev/null", O_WRONLY);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    double took = -1;
    while (std::chrono::steady_clock::now() - start < kFloodLimit) {
      auto hs = Show(a_, "latest-handshakes");
      if (hs.size() == 2 && hs[1] != "0") {
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    counts = flood.Stop();
    testsupport::ReapWithin(ping, 3s);
    return took;
  }

  static constexpr const char* kFloodAddr = "192.168.242.1";
  static constexpr const char* kFloodTarget = "192.168.242.2";
  static constexpr auto kLoadLimit = 30s;
  static constexpr auto kSteadyFlood = 1500ms;
  // Catches a real peer that never gets through: many more tries than a busy machine needs, and
  // well inside the 90 s (REKEY_ATTEMPT_TIME) the initiator keeps trying.
  static constexpr auto kFloodLimit = 60s;
  std::string flood_ns_;
  bool made_flood_ = false;
};

TEST_P(HandshakeFloodTest, RealPeerGetsThrough) {
  struct Case {
    const char* name;
    bool use_cookie;
    int rate;   // initiations per second
    int burst;  // of them back to back
  };
  const Case cases[] = {
      // Each burst runs the queue long, and cookie replies drain it long before the next; the
      // responder stays under load in between, so every initiation is answered with a cookie and
      // none costs a handshake attempt.
      {"valid MAC1", false, 25600, 512},
      // Steadily more than full handshakes could be attempted at, were the rate not limited.
      {"valid MAC1 and cookie", true, 100000, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flooder::Counts counts;
    double took = HandshakeUnderFlood(c.use_cookie, c.rate / kFloodScale, c.burst, counts);
    double share = counts.sent ? 100.0 * counts.cookie_replies / counts.sent : 0;
    std::printf(
        "FLOOD %s -> %s, %s: %llu initiations (%llu with MAC2), cookie replies to %.1f %%, "
        "real peer's handshake %.2f s\n",
        ImplName(a_.impl), ImplName(b_.impl), c.name, static_cast<unsigned long long>(counts.sent),
        static_cast<unsigned long long>(counts.with_mac2), share, took);
    // The flood did put the responder under load. How many of a flood get a cookie, and how
    // soon the real peer gets through, are a matter of speed.
    EXPECT_GT(counts.cookie_replies, 0u);
    if (c.use_cookie) {
      EXPECT_GT(counts.with_mac2, counts.sent / 2);
    }
    ASSERT_GE(took, 0) << "no handshake within " << kFloodLimit.count() << " s";
    // A fresh handshake for the next case: both forget each other.
    for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      ASSERT_TRUE(InNs(*self, {kWg, "set", self->iface, "peer", other->pub, "remove"}).ok());
    }
    ASSERT_NO_FATAL_FAILURE(Configure(a_, b_, false));
    ASSERT_NO_FATAL_FAILURE(Configure(b_, a_, false));
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, HandshakeFloodTest,
                         testing::Values(Pair{Impl::kGo, Impl::kOurs},
                                         Pair{Impl::kOurs, Impl::kOurs}),
                         [](const auto& info) {
                           return info.param.first == Impl::kOurs ? "OursToOurs" : "GoToOurs";
                         });

INSTANTIATE_TEST_SUITE_P(Pairs, InteropTest,
                         testing::Values(Pair{Impl::kOurs, Impl::kGo}, Pair{Impl::kGo, Impl::kOurs},
                                         Pair{Impl::kOurs, Impl::kOurs}),
                         [](const auto& info) {
                           auto n = [](Impl i) { return i == Impl::kOurs ? "Ours" : "Go"; };
                           return StrCat(n(info.param.first), "To", n(info.param.second));
                         });

}  // namespace
}  // namespace qv::wireguard
