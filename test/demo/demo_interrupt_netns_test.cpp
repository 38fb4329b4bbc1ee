// qv-demo stopped by a signal at different points of its run: it exits within a few seconds with
// 128 + the signal and leaves nothing behind: no namespace of its naming, none of the processes
// it started, no new nft table in the host's namespace, none of its folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/command.h"
#include "test/demo/scenario.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReachLimit = 120s;  // the demo reaching the step a case signals it in
constexpr auto kDaemonsLimit = 20s;
constexpr auto kPrompt = 10s;     // from the signal to the demo's exit
constexpr auto kExitLimit = 30s;  // after which the demo is killed
constexpr auto kGoneLimit = 3s;   // for a process that was killed to disappear

// A process as /proc shows it.
struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start = 0;  // in clock ticks after boot: tells a reused PID apart
  std::string cmdline;           // arguments joined by spaces
  std::vector<std::string> args;
};

std::optional<Proc> ReadProc(pid_t pid) {
  // A process may exit between the listing of /proc and these reads, and a read of a dead
  // process's files fails with ESRCH; ReadFile gives "" then rather than throwing.
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = testsupport::ReadFile(dir + "/stat");
  // "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  Proc p;
  p.pid = pid;
  rest >> p.state >> p.ppid;
  std::string field;
  for (int i = 5; i < 22 && rest >> field; ++i) {
  }
  rest >> p.start;
  if (!rest) return std::nullopt;
  std::istringstream cmdf(testsupport::ReadFile(dir + "/cmdline"));
  for (std::string arg; std::getline(cmdf, arg, '\0');) {
    p.args.push_back(arg);
    p.cmdline += (p.cmdline.empty() ? "" : " ") + arg;
  }
  return p;
}

// Every process below root, root left out.
std::vector<Proc> Descendants(pid_t root) {
  std::vector<Proc> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = ReadProc(std::stoi(name))) all.push_back(*p);
  }
  std::set<pid_t> below = {root};
  std::vector<Proc> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (below.count(p.ppid) && !below.count(p.pid)) {
        below.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

// Still running: the same process (not a reused PID) and not a zombie.
bool Alive(const Proc& p) {
  auto now = ReadProc(p.pid);
  return now && now->start == p.start && now->state != 'Z';
}

std::set<std::string> HostNftTables() {
  proc::Command cmd;
  cmd.path = testsupport::SystemTool("nft");
  cmd.args = {"list", "tables"};
  cmd.timeout = 10s;
  auto out = proc::Run(Background(), cmd);
  EXPECT_TRUE(out.ok()) << out.error().message();
  std::set<std::string> tables;
  if (!out.ok()) return tables;
  std::istringstream lines(out->output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) tables.insert(line);
  }
  return tables;
}

std::vector<std::string> NamespacesOf(pid_t pid) {
  std::vector<std::string> names;
  const std::string prefix = "qvt-" + std::to_string(pid) + "-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/var/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// qv-demo with its standard output and error in a file: the processes it starts write there
// too, and one it leaves behind must not keep the test waiting for the end of its output.
class Demo {
 public:
  Demo() : dir_("qv-demo-interrupt"), log_(dir_.File("out")) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string path = QV_DEMO_PROGRAM;
    char* argv[] = {path.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << path << ": " << strerror(rc);
      pid_ = -1;
    }
  }
  // One still running (a check failed before the signal) is stopped as a user would, and only
  // killed when that does not end it.
  ~Demo() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!Wait(kExitLimit)) Kill();
  }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return testsupport::ReadFile(log_); }

  // True once the output holds text; false when limit passes or the demo exits first.
  bool WaitForText(const std::string& text, std::chrono::seconds limit) const {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (Output().find(text) != std::string::npos) return true;
      siginfo_t info{};
      // Without reaping it: Wait does.
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return Output().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The exit status (minus the signal when one ended it), or nullopt while it still runs after
  // limit.
  std::optional<int> Wait(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  testsupport::TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
};

struct Case {
  int sig;
  const char* step;  // signalled once this step began and the three daemons run
  bool twice;        // a second signal once the demo said it is stopping
  int status;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "SIG" << sigabbrev_np(c.sig) << " in step " << c.step << (c.twice ? ", twice" : "");
}

class Interrupt : public ::testing::TestWithParam<Case> {};

TEST_P(Interrupt, LeavesNothingBehind) {
  const Case c = GetParam();
  if (std::string why = UnavailableReason(BuiltPrograms()); !why.empty()) GTEST_SKIP() << why;
  // Whatever the demo leaves running becomes ours once it exited, to be found and ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::set<std::string> tablesBefore = HostNftTables();

  Demo demo;
  ASSERT_GT(demo.pid(), 0);
  const std::string stepLine = std::string("== step ") + c.step + ":";
  ASSERT_TRUE(demo.WaitForText(stepLine, kReachLimit)) << demo.Output();
  std::vector<Proc> started;
  auto daemons = [&] {
    started = Descendants(demo.pid());
    return std::count_if(started.begin(), started.end(), [](const Proc& p) {
      return p.args.size() > 0 && p.args[0].ends_with("/quorvalend");
    });
  };
  for (const auto end = Clock::now() + kDaemonsLimit; daemons() < 3 && Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(daemons(), 3) << demo.Output();
  // The node folders (each daemon's -state lies in one) and the turnserver's.
  std::set<std::string> folders;
  for (const auto& p : started) {
    for (const auto& a : p.args) {
      const size_t at = a.find("/tmp/");
      if (at == std::string::npos) continue;
      const std::string rest = a.substr(at + 5);
      const std::string name = rest.substr(0, rest.find('/'));
      if (name.starts_with("qvd.") || name.starts_with("qv-demo-")) folders.insert("/tmp/" + name);
    }
  }
  ASSERT_GE(folders.size(), 4u) << "three node folders and the turnserver's";
  for (const auto& f : folders) ASSERT_TRUE(fs::exists(f)) << f;
  const std::vector<std::string> namespaces = NamespacesOf(demo.pid());
  ASSERT_EQ(namespaces.size(), 4u) << "wan, a, b and c";

  const pid_t pid = demo.pid();
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(pid, c.sig), 0);
  if (c.twice) {
    EXPECT_TRUE(demo.WaitForText("stopping", kPrompt));
    ::kill(pid, c.sig);
  }
  const std::optional<int> status = demo.Wait(kExitLimit);
  const auto took = Clock::now() - signalled;
  const std::string out = demo.Output();
  if (!status) {
    ADD_FAILURE() << "still running " << kExitLimit.count() << " s after the signal:\n" << out;
    demo.Kill();  // what it started is found below
  }
  EXPECT_EQ(status, std::optional<int>(c.status)) << out;
  EXPECT_LE(took, kPrompt) << out;
  EXPECT_NE(out.find(std::string("interrupted by SIG") + sigabbrev_np(c.sig)), std::string::npos)
      << out;
  EXPECT_NE(out.find("FAILED: interrupted"), std::string::npos) << "the step under way\n" << out;
  EXPECT_EQ(out.find("== step 7:"), std::string::npos) << "no step after the signal\n" << out;
  // Each daemon stopped on its own SIGTERM (it gets no signal blocked), none had to be killed.
  EXPECT_EQ(out.find("did not exit within 5 s of SIGTERM"), std::string::npos) << out;
  if (c.twice) {
    EXPECT_NE(out.find("ignored: still removing"), std::string::npos) << out;
  }

  // Nothing left behind; what is found anyway is then removed, so that the failure is all the
  // machine keeps of it.
  std::vector<Proc> left;
  for (const auto end = Clock::now() + kGoneLimit;;) {
    left.clear();
    for (const auto& p : started) {
      if (Alive(p)) left.push_back(p);
    }
    if (left.empty() || Clock::now() > end) break;
    std::this_thread::sleep_for(50ms);
  }
  // Also what it started after the list was taken: orphans are ours now.
  for (const auto& p : Descendants(::getpid())) {
    const bool known = std::any_of(left.begin(), left.end(), [&](const Proc& l) {
      return l.pid == p.pid && l.start == p.start;
    });
    if (!known && p.state != 'Z') left.push_back(p);
  }
  for (const auto& p : left) {
    ADD_FAILURE() << "still running: " << p.pid << " " << p.cmdline;
    ::kill(p.pid, SIGKILL);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  for (const auto& name : NamespacesOf(pid)) {
    ADD_FAILURE() << "namespace left: " << name;
    proc::Command del;
    del.path = testsupport::SystemTool("ip");
    del.args = {"netns", "del", name};
    (void)proc::Run(Background(), del);
  }
  for (const auto& t : HostNftTables()) {
    EXPECT_TRUE(tablesBefore.count(t)) << "new in the host's namespace: " << t;
  }
  for (const auto& f : folders) {
    std::error_code ec;
    EXPECT_FALSE(fs::exists(f)) << "folder left: " << f;
    fs::remove_all(f, ec);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Demo, Interrupt,
    ::testing::Values(
        // While the daemons come up, and again once the mesh runs, the second signal arriving
        // during the clean-up; last behind the kill switch with b dropping a's traffic.
        Case{SIGINT, "2", false, 130}, Case{SIGTERM, "3", true, 143},
        Case{SIGHUP, "5", false, 129}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string("SIG") + sigabbrev_np(info.param.sig) + "AtStep" + info.param.step;
    });

}  // namespace
}  // namespace qv::demo
