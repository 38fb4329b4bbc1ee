// The configuration socket of our device next to wireguard-go's, both driven by the standard wg
// tool and by raw requests inside a network namespace of the test's own. Needs root; the
// namespace and every process are removed again, also on failure.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/net/unix_socket.h"
#include "platform/proc/command.h"
#include "test/support/child.h"

#ifndef QV_WG_PATH
#error "QV_WG_PATH must name the qv-wg binary"
#endif

namespace qv::wireguard {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// SetUp skips the test when any of these paths is not executable.
constexpr const char* kIpPath = "/usr/sbin/ip";
constexpr const char* kWgPath = "/usr/bin/wg";
constexpr const char* kWireguardGoPath = "/usr/bin/wireguard-go";

// check_exit is false, so a nonzero exit comes back in the output. A tool that cannot be run
// records a non-fatal failure and yields exit code -1, which fails every check against 0.
proc::Output RunTool(std::vector<std::string> argv, Duration timeout = 20s) {
  proc::Command cmd;
  cmd.path = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.timeout = timeout;
  cmd.check_exit = false;
  auto out = proc::Run(Background(), cmd);
  if (!out.ok()) {
    ADD_FAILURE() << out.error().message();
    return proc::Output{.exit_code = -1};
  }
  return *out;
}

struct Daemon {
  std::string iface, log;
  pid_t pid = -1;
  // Both daemons put their socket at this path, derived from the interface name.
  std::string Socket() const { return StrCat("/var/run/wireguard/", iface, ".sock"); }
};

class ConfigSocketInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    for (const char* tool : {kIpPath, kWgPath, kWireguardGoPath, QV_WG_PATH}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    // The pid modulo 100000 keeps names short. For example, "qu" + "a" + five digits makes 8
    // characters, within the interface name limit.
    id_ = StrCat(getpid() % 100000);
    ns_ = StrCat("qvuapi-", id_);
    dir_ = StrCat("/tmp/qvuapi-", id_);
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(RunTool({kIpPath, "netns", "add", ns_}).exit_code, 0);
    // Set only after the add succeeded, so TearDown deletes only a namespace this test made.
    made_ns_ = true;
    ASSERT_EQ(RunTool({kIpPath, "-n", ns_, "link", "set", "lo", "up"}).exit_code, 0);
  }

  // gtest runs this also after a fatal failure or a skip in SetUp; the guards below cover fields
  // that were never set.
  void TearDown() override {
    for (Daemon* d : daemons_) {
      if (d->pid > 0) {
        testsupport::EndChild(d->pid, 3s);
      }
      ::unlink(d->Socket().c_str());
      // Daemon logs are printed only for a failing test.
      if (HasFailure()) {
        std::ifstream f(d->log);
        std::stringstream ss;
        ss << f.rdbuf();
        std::printf("--- log of %s ---\n%s\n", d->iface.c_str(), ss.str().c_str());
      }
    }
    if (made_ns_) RunTool({kIpPath, "netns", "del", ns_});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts ours or wireguard-go in the namespace and waits for its socket.
  void Start(Daemon& d, bool ours, const std::string& name) {
    // The prefix tells ours ("qu") from wireguard-go ("gu"), and id_ keeps the names apart between
    // runs.
    d.iface = StrCat(ours ? "qu" : "gu", name, id_);
    d.log = StrCat(dir_, "/", d.iface, ".log");
    // Recorded before spawning, so TearDown ends the process even if a later assertion stops
    // Start.
    daemons_.push_back(&d);
    std::vector<std::string> argv = {kIpPath, "netns", "exec", ns_};
    if (ours) {
      argv.insert(argv.end(), {QV_WG_PATH, d.iface});
    } else {
      // -f keeps wireguard-go in the foreground, so pid is the daemon itself and TearDown can end
      // it.
      argv.insert(argv.end(), {kWireguardGoPath, "-f", d.iface});
    }
    pid_t pid = testsupport::SpawnLogged(argv, d.log);
    ASSERT_GE(pid, 0);
    d.pid = pid;
    // Polls every 20 ms for up to 10 s for the socket file to appear.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (access(d.Socket().c_str(), F_OK) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << d.iface << " did not start";
      std::this_thread::sleep_for(20ms);
    }
  }

  proc::Output Wg(std::vector<std::string> args) {
    // wg runs inside the namespace, where the daemons' interfaces are.
    std::vector<std::string> argv = {kIpPath, "netns", "exec", ns_, kWgPath};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  }

  // One raw request on a fresh connection, and everything answered until the server closed or
  // an answer ended ("errno=N" and an empty line).
  static std::string Ask(const Daemon& d, const std::string& request) {
    // One 3 s deadline covers the dial, the write and every read.
    auto ctx = WithTimeout(Background(), 3s);
    auto c = net::DialUnix(ctx.ctx, d.Socket());
    if (!c.ok()) return "dial: " + c.error().message();
    Error err = (*c)->Write(
        ctx.ctx, ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    if (!err.ok()) return "write: " + err.message();
    std::string got;
    for (;;) {
      // An answer is complete once the last "errno=" starts a line and a blank line follows it, as
      // in "errno=0\n\n".
      size_t at = got.rfind("errno=");
      if (at != std::string::npos && (at == 0 || got[at - 1] == '\n') &&
          got.find("\n\n", at) != std::string::npos) {
        return got;
      }
      uint8_t buf[4096];
      auto n = (*c)->Read(ctx.ctx, MutableByteView(buf, sizeof buf));
      // A read error or a close returns whatever arrived, so the comparison shows a partial
      // answer.
      if (!n.ok()) return got;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  std::string id_, ns_, dir_;
  bool made_ns_ = false;
  // The devices a test starts; TearDown ends those that were.
  Daemon ours_a_, ours_b_, go_a_, go_b_;
  // Lists the daemons in the order Start was called; TearDown walks this list.
  std::vector<Daemon*> daemons_;
};

TEST_F(ConfigSocketInteropTest, ErrorsAnsweredAsWireguardGoAnswersThem) {
  ASSERT_NO_FATAL_FAILURE(Start(ours_a_, true, "a"));
  ASSERT_NO_FATAL_FAILURE(Start(ours_b_, true, "b"));
  ASSERT_NO_FATAL_FAILURE(Start(go_a_, false, "a"));
  ASSERT_NO_FATAL_FAILURE(Start(go_b_, false, "b"));

  // A listen port that another device holds: the wg tool must print the same reason for both.
  for (auto [holder, taker, port] :
       {std::tuple{&ours_a_, &ours_b_, "51820"}, std::tuple{&go_a_, &go_b_, "51821"}}) {
    ASSERT_EQ(Wg({"set", holder->iface, "listen-port", port}).exit_code, 0);
    proc::Output out = Wg({"set", taker->iface, "listen-port", port});
    EXPECT_NE(out.exit_code, 0) << taker->iface;
    EXPECT_NE(out.output.find("Unable to modify interface: Address already in use"),
              std::string::npos)
        << taker->iface << ": " << out.output;
    // The reason must be the specific one, not a generic fallback.
    EXPECT_EQ(out.output.find("Unknown error"), std::string::npos) << out.output;
  }

  // Sixty-four hex digits form a well-formed public key, so each peer request below fails only on
  // the line after it.
  const std::string peer = "public_key=" + std::string(64, 'a') + "\n";
  // Each request is malformed in one way, and wireguard-go's answer serves as the reference. The
  // fwmark case uses the s suffix so that the embedded NUL stays in the string.
  const std::string requests[] = {
      "set=1\n\n",
      "get=1\nx\n",
      "set=1\nbogus=1\n\n",
      "set=1\nlisten_port\n\n",
      "set=1\nlisten_port=70000\n\n",
      "set=1\nprivate_key=abc\n\n",
      "set=1\nreplace_peers=false\n\n",
      "set=1\nfwmark=1\0\n\n"s,
      "set=1\nendpoint=192.0.2.1:5\n\n",
      "set=1\n" + peer + "endpoint=[fe80::1%x]:1]:1\n\n",
      "set=1\n" + peer + "protocol_version=2\n\n",
      "set=1\n" + peer + "allowed_ip=10.0.0.0/33\n\n",
      "set=1\n" + peer + "persistent_keepalive_interval=x\n\n",
  };
  for (const auto& r : requests) {
    std::string want = Ask(go_b_, r);
    // Checks that the reference is itself an error answer, so a match means both daemons refused
    // the request.
    ASSERT_TRUE(want.starts_with("errno=")) << "wireguard-go answered " << want;
    // The two answers are compared byte for byte, including the errno value.
    EXPECT_EQ(Ask(ours_b_, r), want) << r;
  }
}

// A client that never finishes its request must not hold up the wg tool (before, every other
// client waited for its 5 s time-out, and one sending a byte every 4 s held them for ever).
TEST_F(ConfigSocketInteropTest, StuckClientDoesNotDelayTheWgTool) {
  Daemon& ours = ours_a_;
  ASSERT_NO_FATAL_FAILURE(Start(ours, true, "s"));
  // The request is left without its ending blank line, so the daemon keeps waiting for the rest on
  // this connection.
  auto stuck = net::DialUnix(Background(), ours.Socket());
  ASSERT_TRUE(stuck.ok()) << stuck.error().message();
  std::string part = "set=1\nlisten_port=1\n";
  ASSERT_TRUE((*stuck)
                  ->Write(Background(),
                          ByteView(reinterpret_cast<const uint8_t*>(part.data()), part.size()))
                  .ok());
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    proc::Output out = Wg({"show", ours.iface});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.exit_code, 0) << out.output;
    EXPECT_NE(out.output.find("interface: " + ours.iface), std::string::npos) << out.output;
    // The bound of 2 s is far below any per-client time-out that would show up here.
    EXPECT_LT(took, 2s) << "wg show waited for the stuck client";
    // The port differs in each round (52000, 52001, 52002), so every set is a real change, and it
    // must also go through while the stuck client waits.
    ASSERT_EQ(Wg({"set", ours.iface, "listen-port", StrCat(52000 + i)}).exit_code, 0);
  }
}

}  // namespace
}  // namespace qv::wireguard
