// The program as a process: SIGTERM ends it with status 0, the socket it leaves behind does not
// stop the next start, and a second one on a state directory in use exits 1 touching nothing.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cmd/quorvalend/entry.h"
#include "platform/macos/testing/tool_folder.h"
#include "test/fixtures/coord_server.h"
#include "test/support/child.h"
#include "test/support/temp_dir.h"

namespace qv::quorvalend {
namespace {

using namespace std::chrono_literals;

bool SocketAccepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The child's exit status, or -1 when it did not exit by itself within limit.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 || std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// Waits until the child has logged its start and answers on sock; false when it never does.
bool WaitServing(const std::string& log, const std::string& sock) {
  for (int i = 0; i < 2000; ++i) {
    if (testsupport::ReadFile(log).find("msg=\"quorvalend starting\"") != std::string::npos &&
        SocketAccepts(sock)) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Signals, TermExitsZeroAndTheNextStartTakesTheLeftSocket) {
  auto coord = fixtures::CoordServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(coord.ok()) << coord.error().message();
  testsupport::TempDir dir("qv-sig");
  macos::testing::ToolFolder tools;
  tools.SetPlatformUUID("1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9");
  const std::string sock = dir.File("s.sock");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    const std::string log = dir.File("log" + std::to_string(round));
    const pid_t pid =
        testsupport::SpawnLogged({QV_QUORVALEND_STUB, "-coord", (*coord)->URL(), "-state",
                                  dir.File("state"), "-socket", sock, "-stun=", "-magic-dns=false"},
                                 log, {{"QV_TOOL_ROOT", tools.root()}, {"HOME", dir.path()}});
    ASSERT_GT(pid, 0);
    // The socket answers only once the handlers are in place, which "quorvalend starting"
    // precedes.
    if (!WaitServing(log, sock)) {
      testsupport::EndChild(pid, 2s);
      FAIL() << "never served its socket; log:\n" << testsupport::ReadFile(log);
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const int status = WaitExit(pid, 5s);
    if (status == -1) testsupport::EndChild(pid, 2s);
    EXPECT_EQ(status, 0) << testsupport::ReadFile(log);
    EXPECT_EQ(testsupport::ReadFile(log).find("level=ERROR"), std::string::npos)
        << testsupport::ReadFile(log);
  }
}

TEST(StateDirectory, ASecondDaemonExitsOneTouchingNothingAndAKilledOneBlocksNoOne) {
  auto coord = fixtures::CoordServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(coord.ok()) << coord.error().message();
  testsupport::TempDir dir("qv-lock");
  macos::testing::ToolFolder tools;
  tools.SetPlatformUUID("1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9");
  const std::string state = dir.File("state");
  auto start = [&](const std::string& name) {
    return testsupport::SpawnLogged(
        {QV_QUORVALEND_STUB, "-coord", (*coord)->URL(), "-state", state, "-socket",
         dir.File(name + ".sock"), "-stun=", "-magic-dns=false"},
        dir.File(name + ".log"), {{"QV_TOOL_ROOT", tools.root()}, {"HOME", dir.path()}});
  };

  const pid_t first = start("first");
  ASSERT_GT(first, 0);
  if (!WaitServing(dir.File("first.log"), dir.File("first.sock"))) {
    testsupport::EndChild(first, 2s);
    FAIL() << "never served its socket; log:\n" << testsupport::ReadFile(dir.File("first.log"));
  }
  auto ioregCalls = [&] {
    size_t n = 0;
    for (const auto& argv : tools.argvs()) n += argv.front() == "/usr/sbin/ioreg";
    return n;
  };
  ASSERT_EQ(ioregCalls(), 1u);

  const pid_t second = start("second");
  ASSERT_GT(second, 0);
  const int status = WaitExit(second, 10s);
  if (status == -1) testsupport::EndChild(second, 2s);
  const std::string log = testsupport::ReadFile(dir.File("second.log"));
  EXPECT_EQ(status, 1) << log;
  EXPECT_NE(log.find("msg=\"init failed\" err=\"state directory " + state +
                     " is in use by another quorvalend\""),
            std::string::npos)
      << log;
  // The first asks ioreg once, at its start; a second that got past the lock would ask again.
  EXPECT_EQ(ioregCalls(), 1u) << "the second went on to read the machine identity";
  EXPECT_FALSE(SocketAccepts(dir.File("second.sock")));
  EXPECT_TRUE(SocketAccepts(dir.File("first.sock"))) << "the first runs on";

  // Killed, the first leaves its lock file, which the next start takes.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(WaitExit(first, 5s), 128 + SIGKILL);
  const pid_t third = start("third");
  ASSERT_GT(third, 0);
  const bool up = WaitServing(dir.File("third.log"), dir.File("third.sock"));
  ASSERT_EQ(::kill(third, SIGTERM), 0);
  const int third_status = WaitExit(third, 5s);
  if (third_status == -1) testsupport::EndChild(third, 2s);
  EXPECT_TRUE(up) << testsupport::ReadFile(dir.File("third.log"));
  EXPECT_EQ(third_status, 0) << testsupport::ReadFile(dir.File("third.log"));
}

TEST(Signals, EitherSignalCancelsTheRunContextAndReleaseRestoresTheDefaults) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    RunContext run = SignalRunContext();
    EXPECT_FALSE(run.ctx.Done());
    ASSERT_EQ(::raise(sig), 0);
    for (int i = 0; i < 500 && !run.ctx.Done(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(run.ctx.Err().IsCanceled());
    run.release();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

}  // namespace
}  // namespace qv::quorvalend
