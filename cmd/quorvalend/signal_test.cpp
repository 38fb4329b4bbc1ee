// The program as a process: SIGTERM ends it with status 0, and the socket it leaves behind does
// not stop the next start.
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
    bool up = false;
    for (int i = 0; i < 2000 && !up; ++i) {
      up = testsupport::ReadFile(log).find("msg=\"quorvalend starting\"") != std::string::npos &&
           SocketAccepts(sock);
      if (!up) std::this_thread::sleep_for(10ms);
    }
    if (!up) {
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
