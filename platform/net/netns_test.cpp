// Socket behaviour that needs a network of its own: each test runs its body on a thread that
// has unshared into a fresh network namespace, which disappears with the thread.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/interfaces.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"

extern char** environ;

namespace qv::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* IpTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// Runs `ip args...` (no shell) from the calling thread, so it acts on that thread's namespace.
bool Ip(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string tool = IpTool();
  argv.push_back(tool.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (IpTool() == nullptr) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
  }

  // Runs body in a new namespace holding lo (up) and a veth pair qva/qvb (both up); qva has
  // 10.99.0.1/24, fd99::1/64 and MTU 1400. 10.99.0.2 has a static neighbour entry, so frames
  // for it leave qva and are dropped at qvb, which has no address: a dial gets no answer.
  void InNetns(const std::function<void()>& body) {
    std::thread t([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << errno;
        return;
      }
      bool ok = Ip({"link", "set", "lo", "up"}) &&
                Ip({"link", "add", "qva", "mtu", "1400", "type", "veth", "peer", "name", "qvb"}) &&
                Ip({"addr", "add", "10.99.0.1/24", "dev", "qva"}) &&
                Ip({"addr", "add", "fd99::1/64", "dev", "qva", "nodad"}) &&
                Ip({"link", "set", "qva", "up"}) && Ip({"link", "set", "qvb", "up"}) &&
                Ip({"neigh", "add", "10.99.0.2", "lladdr", "02:00:00:00:00:02", "dev", "qva"});
      if (!ok) {
        ADD_FAILURE() << "setting up the namespace failed";
        return;
      }
      body();
    });
    t.join();
  }
};

TEST_F(NetnsTest, CancelWakesADialThatGetsNoAnswer) {
  InNetns([] {
    auto cc = WithCancel(Background());
    // Taken before the canceller starts counting, so the lower bound below holds however late
    // this thread gets to the dial.
    auto t0 = steady_clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(100));
      cc.cancel();
    });
    auto c = DialTCP(cc.ctx, "10.99.0.2:80");
    auto took = steady_clock::now() - t0;
    canceller.join();
    ASSERT_FALSE(c.ok()) << "connected to a link that drops everything";
    EXPECT_TRUE(c.error().IsCanceled()) << c.error().message();
    EXPECT_EQ(c.error().message(), "dial tcp 10.99.0.2:80: context canceled");
    EXPECT_GE(took, milliseconds(90));
    EXPECT_LT(took, milliseconds(1000));
  });
}

TEST_F(NetnsTest, ContextDeadlineBoundsADialThatGetsNoAnswer) {
  InNetns([] {
    // Taken before the deadline is armed, so the lower bound below holds however late this
    // thread gets to the dial.
    auto t0 = steady_clock::now();
    auto tc = WithTimeout(Background(), milliseconds(150));
    auto c = DialTCP(tc.ctx, "10.99.0.2:443");
    auto took = steady_clock::now() - t0;
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Is(Error::DeadlineExceeded())) << c.error().message();
    EXPECT_GE(took, milliseconds(140));
    EXPECT_LT(took, milliseconds(1500));
  });
}

TEST_F(NetnsTest, InterfacesOfAKnownNamespace) {
  InNetns([] {
    ASSERT_TRUE(Ip({"tuntap", "add", "qvt0", "mode", "tun"}));
    auto all = Interfaces();
    ASSERT_TRUE(all.ok()) << all.error().message();
    std::vector<std::string> names;
    for (auto& i : *all) names.push_back(i.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "qva", "qvb", "qvt0"}));

    auto a = InterfaceByName("qva");
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->IsUp());
    EXPECT_TRUE(a->IsMulticast());
    EXPECT_FALSE(a->IsLoopback());
    EXPECT_FALSE(a->IsPointToPoint());
    EXPECT_EQ(a->mtu, 1400);
    auto has = [&](const char* p) {
      return std::find(a->addrs.begin(), a->addrs.end(), IPPrefix::MustParse(p)) != a->addrs.end();
    };
    EXPECT_TRUE(has("10.99.0.1/24"));
    EXPECT_TRUE(has("fd99::1/64"));

    auto b = InterfaceByName("qvb");
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(std::none_of(b->addrs.begin(), b->addrs.end(),
                             [](const IPPrefix& p) { return p.Addr().Is4(); }));

    auto t = InterfaceByName("qvt0");
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->IsPointToPoint());
    EXPECT_FALSE(t->IsUp());
    EXPECT_FALSE(t->IsRunning());
    EXPECT_EQ(t->flags & kFlagBroadcast, 0u);
    ASSERT_TRUE(Ip({"link", "set", "qvt0", "up"}));
    EXPECT_TRUE(InterfaceByName("qvt0")->IsUp());

    auto lo = InterfaceByName("lo");
    ASSERT_TRUE(lo.ok());
    EXPECT_TRUE(lo->IsLoopback());
    EXPECT_EQ(lo->index, 1);
  });
}

TEST_F(NetnsTest, SocketMarkSelectsTheRoutingTable) {
  InNetns([] {
    // Marked traffic is looked up in a table that has nothing but a blackhole.
    ASSERT_TRUE(Ip({"rule", "add", "fwmark", "0x51", "lookup", "51"}));
    ASSERT_TRUE(Ip({"route", "add", "blackhole", "10.99.0.0/24", "table", "51"}));
    AddrPort dst = AddrPort::MustParse("10.99.0.2:9");
    Bytes d(8, 0);

    auto plain = ListenUDP("0.0.0.0:0");
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE((*plain)->WriteTo(Background(), d, dst).ok());

    UDPOptions opts;
    opts.mark = 0x51;
    auto marked = ListenUDP("0.0.0.0:0", opts);
    ASSERT_TRUE(marked.ok()) << marked.error().message();
    Error e = (*marked)->WriteTo(Background(), d, dst);
    EXPECT_TRUE(e.IsErrno(EINVAL)) << "blackhole route not used: " << e.message();
  });
}

}  // namespace
}  // namespace qv::net
