// Our device against wireguard-go and against itself, each in a network namespace of its own
// joined by a veth pair, configured with the standard wg tool through the configuration socket.
// Needs root; every namespace and process the test starts is removed again, also on failure.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/proc/command.h"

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

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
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
      s->priv = Trim(*priv);
      auto pub = RunCmd({kWg, "pubkey"}, s->priv + "\n");
      ASSERT_TRUE(pub.ok());
      s->pub = Trim(*pub);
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
        ::kill(s->pid, SIGTERM);
        if (!Reap(s->pid, 3s)) {
          ::kill(s->pid, SIGKILL);
          Reap(s->pid, 3s);
        }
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

  static bool Reap(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || r < 0) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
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
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::setenv("LOG_LEVEL", "verbose", 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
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
    ::kill(spid, SIGTERM);
    if (!Reap(spid, 2s)) {
      ::kill(spid, SIGKILL);
      Reap(spid, 2s);
    }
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
    bool reaped = Reap(spid, 20s);
    if (!reaped) {
      ::kill(spid, SIGKILL);
      Reap(spid, 2s);
    }
    if (!sent.ok()) {
      ADD_FAILURE() << "transfer client: " << sent.error().message();
      return false;
    }
    std::ifstream f(out_file);
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_EQ(got.str(), Trim(*sent)) << ImplName(client.impl) << " -> " << ImplName(server.impl);
    return got.str() == Trim(*sent);
  }

  // The one peer's value of a "wg show IFACE <what>" listing.
  std::vector<std::string> Show(const Side& s, const char* what) {
    auto r = InNs(s, {kWg, "show", s.iface, what});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    std::vector<std::string> fields;
    if (!r.ok()) return fields;
    std::istringstream in(Trim(*r));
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
    EXPECT_EQ(Trim(*peers), "");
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

INSTANTIATE_TEST_SUITE_P(Pairs, InteropTest,
                         testing::Values(Pair{Impl::kOurs, Impl::kGo}, Pair{Impl::kGo, Impl::kOurs},
                                         Pair{Impl::kOurs, Impl::kOurs}),
                         [](const auto& info) {
                           auto n = [](Impl i) { return i == Impl::kOurs ? "Ours" : "Go"; };
                           return StrCat(n(info.param.first), "To", n(info.param.second));
                         });

// The baseline the device is measured against, in the same run on the same machine.
class BaselineTest : public InteropTest {};

TEST_P(BaselineTest, GoToGoThroughput) {
  ASSERT_TRUE(Ping(a_, b_));
  ASSERT_NO_FATAL_FAILURE(Throughput());
}

INSTANTIATE_TEST_SUITE_P(Pairs, BaselineTest, testing::Values(Pair{Impl::kGo, Impl::kGo}),
                         [](const auto&) { return std::string("GoToGo"); });

}  // namespace
}  // namespace qv::wireguard
