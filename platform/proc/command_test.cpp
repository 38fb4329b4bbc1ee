#include "platform/proc/command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/temp_dir.h"

namespace qv::proc {
namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;

// Waits (bounded) for a file the child creates once it is running.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True when pid is gone or only a zombie awaiting its new parent.
bool ProcessDead(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool NoChildrenLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(Run, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> args = {"a b",  "$(id)", "'q'",   "\"dq\"", "*",  ";",  "",  "a\\b",
                                   "x\ny", "`id`",  "| > <", "&&",     "-n", "%s", "~", "é"};
  Command cmd{.path = "/usr/bin/printf", .args = {"[%s]"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = proc::Run(Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]";
  EXPECT_EQ(out->output, want);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(Run, CombinedOutputAndExitStatus) {
  Command cmd{.path = "/bin/sh", .args = {"-c", "echo out; echo err >&2; echo out2; exit 3"}};
  auto failed = proc::Run(Background(), cmd);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "/bin/sh -c echo out; echo err >&2; echo out2; exit 3: exit status 3: out\nerr\nout2");

  cmd.check_exit = false;
  auto out = proc::Run(Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->output, "out\nerr\nout2\n");

  // Dropping standard error leaves standard output alone, also in the exit error.
  cmd.merge_stderr = false;
  out = proc::Run(Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->output, "out\nout2\n");
  cmd.check_exit = true;
  failed = proc::Run(Background(), cmd);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), ::testing::EndsWith("exit status 3: out\nout2"));
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(Run, SignalEndingTheChildIsReported) {
  Command cmd{.path = "/bin/sh", .args = {"-c", "echo bye; kill -TERM $$"}};
  auto r = proc::Run(Background(), cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr(": signal: terminated: bye"));
  cmd.check_exit = false;
  auto out = proc::Run(Background(), cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->term_signal, SIGTERM);
}

TEST(Run, StdinIsDeliveredAndLargeStreamsDoNotDeadlock) {
  // Both directions far larger than a pipe buffer: writing stdin and reading output must
  // proceed together.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto out = proc::Run(Background(), Command{.path = "/bin/cat", .input = big});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->output.size(), big.size());
  EXPECT_TRUE(out->output == big);
  EXPECT_FALSE(out->truncated);
  EXPECT_FALSE(out->input_unread);

  auto small = proc::Run(Background(), Command{.path = "/bin/cat", .input = std::string("x y\nz")});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->output, "x y\nz");

  // Without input the child reads end of file at once instead of hanging on our stdin.
  auto none = proc::Run(Background(), Command{.path = "/bin/cat"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->output, "");
}

TEST(Run, ChildThatIgnoresStdinDoesNotKillUs) {
  std::string big(2 << 20, 'z');
  auto out = proc::Run(Background(), Command{.path = "/bin/true", .input = big});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
  // More than a pipe holds, so the child's exit leaves part of it untaken, and the caller knows.
  EXPECT_TRUE(out->input_unread);
}

TEST(Run, OutputBeyondTheCapIsDroppedButTheChildFinishes) {
  Command cmd{.path = "/bin/sh",
              .args = {"-c", "head -c 1000000 /dev/zero; echo done >&2"},
              .max_output = 1000};
  auto out = proc::Run(Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->output.size(), 1000u);
  EXPECT_TRUE(out->truncated);
}

TEST(Run, EnvironmentIsReplacedWhenGiven) {
  Command cmd{.path = "/usr/bin/env", .env = std::vector<std::string>{"FOO=bar baz", "X="}};
  auto out = proc::Run(Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->output, "FOO=bar baz\nX=\n");
}

TEST(Run, OurDescriptorsDoNotLeakIntoTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  int high = ::dup2(fd, 57);
  ::close(fd);
  ASSERT_EQ(high, 57);
  auto out = proc::Run(Background(), Command{.path = "/bin/ls", .args = {"-1", "/proc/self/fd"}});
  ::close(high);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_THAT(out->output, HasSubstr("0\n1\n2\n"));
  EXPECT_THAT(out->output, ::testing::Not(HasSubstr("57")));
}

TEST(Run, RefusesRelativePathsAndReportsMissingPrograms) {
  auto rel = proc::Run(Background(), Command{.path = "ls"});
  ASSERT_FALSE(rel.ok());
  EXPECT_THAT(rel.error().message(), HasSubstr("not absolute"));

  auto missing = proc::Run(Background(), Command{.path = "/nonexistent/tool", .args = {"-x"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << missing.error().message();
  EXPECT_THAT(missing.error().message(), HasSubstr("/nonexistent/tool -x"));
}

TEST(Run, TimeOutKillsTheWholeGroupAndKeepsTheOutput) {
  FakeClock clock;
  TempDir dir;
  std::string pidfile = dir.File("pid");
  std::string ready = dir.File("ready");
  // The grandchild shares the child's process group and must die with it.
  Command cmd{.path = "/bin/sh",
              .args = {"-c", "sleep 300 & echo $! > " + pidfile + "; echo started; touch " + ready +
                                 "; wait"},
              .timeout = 30s};
  Result<Output> result = Error::New("not run");
  std::thread runner([&] { result = proc::Run(Background(clock), cmd); });
  ASSERT_TRUE(WaitForFile(ready));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(29s);
  EXPECT_EQ(clock.PendingTimers(), 1u);  // not yet
  auto start = std::chrono::steady_clock::now();
  clock.Advance(1s);
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().IsDeadline());
  EXPECT_THAT(result.error().message(), HasSubstr("killed after time-out of 30s: started"));
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ProcessDead(grandchild));
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(Run, CancelFromAnotherThreadKillsPromptly) {
  TempDir dir;
  std::string ready = dir.File("ready");
  auto [ctx, cancel] = WithCancel(Background());
  Command cmd{.path = "/bin/sh",
              .args = {"-c", "echo partial; touch " + ready + "; exec sleep 300"}};
  std::thread canceller([&, cancel = cancel] {
    if (WaitForFile(ready)) cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = proc::Run(ctx, cmd);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCanceled());
  EXPECT_THAT(r.error().message(), HasSubstr(": context canceled: partial"));
  EXPECT_TRUE(NoChildrenLeft());

  // An already ended context starts nothing.
  auto again = proc::Run(ctx, Command{.path = "/bin/true"});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().IsCanceled());
}

TEST(Run, ChildThatClosesItsOutputEarlyIsStillAwaited) {
  Command cmd{
      .path = "/bin/sh", .args = {"-c", "exec >&- 2>&-; sleep 0.2; exit 4"}, .check_exit = false};
  auto out = proc::Run(Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exit_code, 4);
}

TEST(ToolPath, JoinsBelowTheRoot) {
  struct Case {
    const char* root;
    const char* tool;
    const char* want;
  } cases[] = {
      {"", "/sbin/pfctl", "/sbin/pfctl"},
      {"/", "/sbin/pfctl", "/sbin/pfctl"},
      {"/tmp/stand-ins", "/sbin/pfctl", "/tmp/stand-ins/sbin/pfctl"},
      {"/tmp/stand-ins/", "/usr/sbin/scutil", "/tmp/stand-ins/usr/sbin/scutil"},
      {"/opt", "bin/x", "/opt/bin/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolPath(c.root, c.tool), c.want) << c.root << c.tool;
}

}  // namespace
}  // namespace qv::proc
