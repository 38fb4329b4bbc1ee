// scripts/bootstrap on a machine that has everything it installs: it must finish quickly and leave
// running a turnserver it did not start, here one in a network namespace of the test's own (a
// service stop through coturn's init script ends every turnserver on the host).
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/proc/command.h"
#include "test/support/child.h"
#include "test/support/netns.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::SystemTool;

// Far more than the second it takes, far less than the 30 s a service stop may wait.
constexpr auto kBootstrapLimit = seconds(20);

// The test's turnserver, ended by its PID when the test is done.
struct OwnChild {
  pid_t pid = -1;
  ~OwnChild() {
    if (pid > 0) testsupport::EndChild(pid, seconds(2));
  }
  // True while the process runs. It is our child, so one that ended is reaped here and its PID
  // forgotten, never to be signalled once the system may have given it to another process.
  bool Running() {
    int status = 0;
    if (pid <= 0) return false;
    if (::waitpid(pid, &status, WNOHANG) == 0) return true;
    pid = -1;
    return false;
  }
};

TEST(Bootstrap, LeavesATurnserverItDidNotStartRunning) {
  if (std::string why = testsupport::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string turnserver = SystemTool("turnserver");
  if (turnserver.empty()) GTEST_SKIP() << "turnserver (Debian coturn) is not installed";
  const std::string script = testsupport::SourceDir() + "/scripts/bootstrap";

  // This test never installs anything: with something missing, bootstrap would.
  proc::Command check;
  check.path = script;
  check.args = {"--check"};
  check.timeout = kBootstrapLimit;
  check.check_exit = false;
  auto checked = proc::Run(Background(), check);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  if (checked->exit_code != 0) {
    GTEST_SKIP() << "scripts/bootstrap would install something, which this test never does: "
                 << checked->output;
  }

  auto ns = testsupport::Netns::Create("boot");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  testsupport::TempDir dir("qv-bootstrap");
  const std::string pidfile = dir.File("turnserver.pid");
  OwnChild turn;
  // ip netns exec runs turnserver in place of itself: the PID is turnserver's.
  turn.pid = testsupport::SpawnLogged(
      {SystemTool("ip"), "netns", "exec", (*ns)->name(), turnserver, "-n", "--stun-only", "-L",
       "127.0.0.1", "-p", "3478", "--no-tcp", "--no-tls", "--no-dtls", "--no-cli",
       "--log-file=stdout", "--simple-log", "--pidfile=" + pidfile},
      dir.File("turnserver.log"));
  ASSERT_GT(turn.pid, 0);
  // Started once it wrote its PID file.
  const auto started_by = std::chrono::steady_clock::now() + seconds(10);
  while (testsupport::ReadFile(pidfile).find(std::to_string(turn.pid)) == std::string::npos) {
    ASSERT_TRUE(turn.Running()) << "turnserver ended at start: "
                                << testsupport::ReadFile(dir.File("turnserver.log"));
    ASSERT_LT(std::chrono::steady_clock::now(), started_by)
        << "turnserver wrote no PID file: " << testsupport::ReadFile(dir.File("turnserver.log"));
    std::this_thread::sleep_for(milliseconds(20));
  }

  proc::Command run;
  run.path = script;
  run.timeout = kBootstrapLimit * 2;
  const auto t0 = std::chrono::steady_clock::now();
  auto ran = proc::Run(Background(), run);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_LT(took, kBootstrapLimit) << ran->output;
  EXPECT_TRUE(turn.Running()) << "bootstrap ended the test's turnserver: " << ran->output;
}

}  // namespace
}  // namespace qv
