// The kill switch enforced for real: the enforcer drives the stand-in's pfctl inside a namespace
// K (the Mac), whose rule sets become nft rules there, and packets from K to a namespace I (the
// internet) and T (the tunnel's far side) are counted at both ends by the test's own tables.
// K's IPv6 neighbours are static: the rule text blocks neighbour discovery (multicast is not
// among the allowed destinations).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/netguard/enforcer.h"
#include "platform/base/bytes.h"
#include "platform/macos/testing/tool_folder.h"
#include "test/support/child.h"
#include "test/support/netns.h"
#include "test/support/temp_dir.h"

#ifndef QV_NETGUARD_ARM_PATH
#error "QV_NETGUARD_ARM_PATH must name the qv-netguard-arm binary"
#endif

namespace qv::netguard {
namespace {

using namespace std::chrono_literals;
using testsupport::Netns;
using V = std::vector<std::string>;

constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kKMac = "02:00:00:00:00:01";
constexpr const char* kIMac = "02:00:00:00:00:02";

enum class Proto { kUdp, kTcp };
enum class Dest { kI, kT, kLoopback };

struct Target {
  const char* name;
  Proto proto;
  const char* addr;
  uint16_t port;
  Dest dest;
  bool allowed;  // under the armed policy
};

// The armed policy: tunnel endpoints .2 and 2001:db8:1::2 on UDP 51820, relay .3 and control .4
// on TCP 443, the default prefixes (10.77.0.2 is on the LAN) and utun4, which leads to T.
const std::vector<Target> kTargets = {
    {"tunnel", Proto::kUdp, "198.18.0.2", 51820, Dest::kI, true},
    {"tunnel6", Proto::kUdp, "2001:db8:1::2", 51820, Dest::kI, true},
    {"relay", Proto::kTcp, "198.18.0.3", 443, Dest::kI, true},
    {"control", Proto::kTcp, "198.18.0.4", 443, Dest::kI, true},
    {"lan", Proto::kUdp, "10.77.0.2", 5353, Dest::kI, true},
    {"lan_tcp", Proto::kTcp, "10.77.0.2", 22, Dest::kI, true},
    {"through_utun4", Proto::kUdp, "203.0.113.5", 4000, Dest::kT, true},
    {"loopback", Proto::kUdp, "127.0.0.1", 4000, Dest::kLoopback, true},
    {"tunnel_other_port", Proto::kUdp, "198.18.0.2", 51821, Dest::kI, false},
    {"tunnel_tcp", Proto::kTcp, "198.18.0.2", 443, Dest::kI, false},
    {"relay_udp", Proto::kUdp, "198.18.0.3", 443, Dest::kI, false},
    {"control_other_port", Proto::kTcp, "198.18.0.4", 80, Dest::kI, false},
    {"never_udp", Proto::kUdp, "198.18.0.9", 51820, Dest::kI, false},
    {"never_tcp", Proto::kTcp, "198.18.0.9", 443, Dest::kI, false},
    {"never6", Proto::kUdp, "2001:db8:1::9", 51820, Dest::kI, false},
};
// Allowed datagrams sent after the others: once they are counted at their end, every packet
// sent before them on the same path has arrived too.
const Target kBarrierI = {"barrier_i", Proto::kUdp, "10.77.0.2", 9, Dest::kI, true};
const Target kBarrierT = {"barrier_t", Proto::kUdp, "203.0.113.5", 9, Dest::kT, true};

bool Is6(const Target& t) { return std::string_view(t.addr).find(':') != std::string_view::npos; }

// One named counter per target, plus one for anything at all to .9 and to ::9, in a table of the
// test's own at hook.
std::string CounterTable(std::string_view hook) {
  std::vector<Target> all = kTargets;
  all.push_back(kBarrierI);
  all.push_back(kBarrierT);
  std::string s = "table inet qvt_count {\n";
  for (const auto& t : all) s += StrCat("  counter ", t.name, " { }\n");
  s += "  counter any9 { }\n  counter any9v6 { }\n";
  s += StrCat("  chain count {\n    type filter hook ", hook, " priority 300; policy accept;\n");
  for (const auto& t : all) {
    s += StrCat("    ", Is6(t) ? "ip6" : "ip", " daddr ", t.addr, " ",
                t.proto == Proto::kUdp ? "udp" : "tcp", " dport ", t.port, " counter name ", t.name,
                "\n");
  }
  s += "    ip daddr 198.18.0.9 counter name any9\n";
  s += "    ip6 daddr 2001:db8:1::9 counter name any9v6\n  }\n}\n";
  return s;
}

using Counts = std::map<std::string, int64_t>;

Counts ReadCounters(Netns& ns) {
  Counts out;
  auto text = ns.Run(kNft, {"-j", "list", "table", "inet", "qvt_count"});
  if (!text.ok()) {
    ADD_FAILURE() << "nft list: " << text.error().message();
    return out;
  }
  boost::system::error_code ec;
  auto doc = boost::json::parse(*text, ec);
  if (ec || !doc.is_object() || !doc.as_object().contains("nftables")) {
    ADD_FAILURE() << "nft printed no JSON document: " << *text;
    return out;
  }
  for (const auto& item : doc.as_object().at("nftables").as_array()) {
    const auto* counter = item.as_object().if_contains("counter");
    if (!counter) continue;
    const auto& c = counter->as_object();
    out[std::string(c.at("name").as_string())] = c.at("packets").to_number<int64_t>();
  }
  return out;
}

// Sends from the calling thread's namespace. A UDP datagram: 0 when the kernel took it, else
// errno (EPERM when an output rule dropped it). A TCP connection attempt is started and left
// open in fds; its SYN is what the counters see.
int Send(const Target& t, std::vector<int>& fds) {
  net::AddrPort to(net::IPAddr::MustParse(t.addr), t.port);
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(ss);
  int type = (t.proto == Proto::kUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  int fd = ::socket(Is6(t) ? AF_INET6 : AF_INET, type, 0);
  if (fd < 0) return errno;
  int err = 0;
  if (t.proto == Proto::kUdp) {
    if (::sendto(fd, "qvt", 3, 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) err = errno;
    ::close(fd);
    return err;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) err = errno;
  fds.push_back(fd);
  return err;
}

class NetguardNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (auto [ns, tag] : {std::pair{&k_, "k"}, std::pair{&i_, "i"}, std::pair{&t_, "t"}}) {
      auto made = Netns::Create(tag);
      ASSERT_TRUE(made.ok()) << made.error().message();
      *ns = std::move(*made);
    }
    ASSERT_TRUE(testsupport::Veth(
                    *k_, "en0", {"198.18.0.1/24", "10.77.0.1/24", "2001:db8:1::1/64"}, *i_, "i0",
                    {"198.18.0.2/24", "198.18.0.3/24", "198.18.0.4/24", "198.18.0.9/24",
                     "10.77.0.2/24", "2001:db8:1::2/64", "2001:db8:1::9/64"})
                    .ok());
    ASSERT_TRUE(
        testsupport::Veth(*k_, "utun4", {"203.0.113.1/24"}, *t_, "t0", {"203.0.113.5/24"}).ok());
    ASSERT_TRUE(k_->Ip({"link", "set", "en0", "address", kKMac}).ok());
    ASSERT_TRUE(i_->Ip({"link", "set", "i0", "address", kIMac}).ok());
    for (const char* addr : {"2001:db8:1::2", "2001:db8:1::9"}) {
      ASSERT_TRUE(k_->Ip({"-6", "neigh", "replace", addr, "lladdr", kIMac, "dev", "en0", "nud",
                          "permanent"})
                      .ok());
    }
    ASSERT_TRUE(i_->Ip({"-6", "neigh", "replace", "2001:db8:1::1", "lladdr", kKMac, "dev", "i0",
                        "nud", "permanent"})
                    .ok());
    Error e = k_->Nft(CounterTable("postrouting"));
    ASSERT_TRUE(e.ok()) << e.message();
    for (Netns* ns : {i_.get(), t_.get()}) {
      e = ns->Nft(CounterTable("input"));
      ASSERT_TRUE(e.ok()) << e.message();
    }
    folder_.SetMode("translate");
    ASSERT_TRUE(run_.ok());
  }

  // Every target once from K, then the barriers; the counts at K and at the far end, as deltas.
  struct Outcome {
    std::map<std::string, int> err;  // what the send returned
    Counts at_k, at_far;
  };
  Outcome SendAll() {
    Counts k0 = ReadCounters(*k_), i0 = ReadCounters(*i_), t0 = ReadCounters(*t_);
    Outcome o;
    std::vector<int> fds;
    k_->Do([&] {
      for (const auto& t : kTargets) o.err[t.name] = Send(t, fds);
      EXPECT_EQ(Send(kBarrierI, fds), 0);
      EXPECT_EQ(Send(kBarrierT, fds), 0);
    });
    Counts i1, t1;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      i1 = ReadCounters(*i_);
      t1 = ReadCounters(*t_);
      if ((i1["barrier_i"] > i0["barrier_i"] && t1["barrier_t"] > t0["barrier_t"]) ||
          std::chrono::steady_clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    Counts k1 = ReadCounters(*k_);
    for (const auto& [name, n] : k1) o.at_k[name] = n - k0[name];
    for (const auto& [name, n] : i1) o.at_far[name] += n - i0[name];
    for (const auto& [name, n] : t1) o.at_far[name] += n - t0[name];
    for (int fd : fds) ::close(fd);
    return o;
  }

  // Checks the outcome of SendAll under the armed policy (or with everything open).
  void ExpectArmed(const Outcome& o, bool armed) {
    for (const auto& t : kTargets) {
      SCOPED_TRACE(t.name);
      const bool pass = !armed || t.allowed;
      if (t.proto == Proto::kUdp) {
        EXPECT_EQ(o.err.at(t.name), pass ? 0 : EPERM);
      }
      if (pass) {
        EXPECT_GE(o.at_k.at(t.name), 1);
        if (t.dest != Dest::kLoopback) {
          EXPECT_GE(o.at_far.at(t.name), 1);
        }
      } else {
        EXPECT_EQ(o.at_k.at(t.name), 0);
        EXPECT_EQ(o.at_far.at(t.name), 0);
      }
    }
    if (armed) {
      EXPECT_EQ(o.at_k.at("any9") + o.at_far.at("any9"), 0);
      EXPECT_EQ(o.at_k.at("any9v6") + o.at_far.at("any9v6"), 0);
    }
  }

  Policy Armed() const {
    Policy p;
    p.Enabled = true;
    p.TunnelEndpoints = {net::AddrPort::MustParse("198.18.0.2:51820"),
                         net::AddrPort::MustParse("[2001:db8:1::2]:51820")};
    p.RelayEndpoints = {net::AddrPort::MustParse("198.18.0.3:443")};
    p.ControlEndpoints = {net::AddrPort::MustParse("198.18.0.4:443")};
    p.AllowCIDRs = DefaultAllowCIDRs();
    p.TunnelInterface = "utun4";
    return p;
  }

  std::string PfInfo() {
    std::string out;
    k_->Do([&] {
      proc::Command cmd{.path = "/sbin/pfctl", .args = {"-s", "info"}};
      auto r = tools_.Run(Background(), cmd);
      out = r.ok() ? r->output : r.error().message();
    });
    return out;
  }
  V RunFiles() const {
    V out;
    for (const auto& e : std::filesystem::directory_iterator(run_.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Netns> k_, i_, t_;
  macos::testing::ToolFolder folder_;
  proc::RealRunner real_;
  proc::ToolRunner tools_{folder_.root(), real_};
  testsupport::TempDir run_{"qv-netguard-run"};
};

TEST_F(NetguardNetns, ArmedPolicyPassesOnlyItsClassesAlsoWhileItIsReappliedHundredsOfTimes) {
  ExpectArmed(SendAll(), false);  // the topology and the counters work with pf off

  auto enforcer = NewEnforcer(log::Logger::Discard(), tools_, run_.path());
  k_->Do([&] {
    Error e = enforcer->Apply(Armed());
    EXPECT_TRUE(e.ok()) << e.message();
  });
  ExpectArmed(SendAll(), true);

  // A sender keeps hitting targets that no policy below allows while every Apply replaces the
  // rules with other endpoints and another interface: not one packet may slip out in between.
  Counts k0 = ReadCounters(*k_), i0 = ReadCounters(*i_);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> refused{0}, leaked{0};
  int applied = 0;
  k_->Do([&] {
    std::thread sender([&] {
      std::vector<int> fds;
      while (!stop.load()) {
        for (const auto& t : kTargets) {
          if (t.allowed || t.proto != Proto::kUdp) continue;
          (Send(t, fds) == EPERM ? refused : leaked).fetch_add(1);
        }
        std::this_thread::sleep_for(200us);
      }
    });
    for (int i = 0; i < 200; ++i) {
      Policy p = Armed();
      p.TunnelEndpoints[0] = net::AddrPort(net::IPAddr::MustParse("198.18.0.2"), 52000 + i);
      p.RelayEndpoints.push_back(net::AddrPort(net::IPAddr::MustParse("198.18.0.4"), 8000 + i));
      p.TunnelInterface = i % 2 ? "utun4" : "utun7";
      Error e = enforcer->Apply(p);
      if (!e.ok()) {
        ADD_FAILURE() << "apply " << i << ": " << e.message();
        break;
      }
      ++applied;
    }
    stop = true;
    sender.join();
  });
  EXPECT_EQ(applied, 200);
  EXPECT_EQ(leaked.load(), 0);
  EXPECT_GT(refused.load(), 0);
  Counts k1 = ReadCounters(*k_), i1 = ReadCounters(*i_);
  for (const auto& t : kTargets) {
    if (t.allowed) continue;
    EXPECT_EQ(k1[t.name] - k0[t.name], 0) << t.name;
    EXPECT_EQ(i1[t.name] - i0[t.name], 0) << t.name;
  }

  k_->Do([&] { EXPECT_TRUE(enforcer->Clear().ok()); });
  ExpectArmed(SendAll(), false);
  EXPECT_TRUE(RunFiles().empty());
}

TEST_F(NetguardNetns, KilledArmedProcessLeavesTheBlockUntilTheNextEnforcerClears) {
  std::unique_ptr<testsupport::Child> arm;
  k_->Do([&] {
    arm = std::make_unique<testsupport::Child>(
        V{QV_NETGUARD_ARM_PATH, "tools=" + folder_.root(), "run=" + run_.path(), "iface=utun4",
          "tunnel=198.18.0.2:51820", "tunnel=[2001:db8:1::2]:51820", "relay=198.18.0.3:443",
          "control=198.18.0.4:443", "allow=default"});
  });
  ASSERT_EQ(arm->ReadLine(), "armed");
  ASSERT_EQ(::kill(arm->pid(), SIGKILL), 0);
  arm.reset();  // reaps it

  ExpectArmed(SendAll(), true);
  EXPECT_EQ(RunFiles(), (V{std::string(kRuleFileName), std::string(kMarkerFileName)}));

  // A new process's enforcer restores nothing at construction: the block holds.
  auto enforcer = NewEnforcer(log::Logger::Discard(), tools_, run_.path());
  EXPECT_EQ(enforcer->Current(), Policy{});
  ExpectArmed(SendAll(), true);

  // Its first Clear restores the system's rules and, by the marker, switches pf off.
  k_->Do([&] { EXPECT_TRUE(enforcer->Clear().ok()); });
  ExpectArmed(SendAll(), false);
  EXPECT_THAT(PfInfo(), ::testing::HasSubstr("Status: Disabled"));
  EXPECT_TRUE(RunFiles().empty());
}

}  // namespace
}  // namespace qv::netguard
