#include "menubar-app/core/enrollment.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "menubar-app/core/manual_executor.h"
#include "menubar-app/core/pkexec_executor.h"
#include "menubar-app/core/root_tool.h"
#include "platform/base/mutex.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using FailureKind = EnrollmentFailure::Kind;

constexpr const char* kCode = "quorvalen-ab12-cd34-ef56";
// A root-owned file that nobody else may write on any Debian system, reached through the /bin
// link of a merged /usr.
constexpr const char* kSystemTool = "/bin/sh";

TEST(EnrollmentCode, NormalisesOnlyTheEndsAndAcceptsExactlyTheCodeForm) {
  struct Case {
    std::string in;
    std::string normalized;
    bool valid;
  };
  const std::vector<Case> cases = {
      {kCode, kCode, true},
      {"  QUORVALEN-AB12-CD34-EF56\n", kCode, true},
      // Unicode white space and line ends at both ends: ideographic space, line and paragraph
      // separators, next line, no-break space.
      {"\u3000\u2028\tquorvalen-ab12-cd34-ef56\u0085\u00a0\u2029\r\n", kCode, true},
      {"Quorvalen-0000-zzzz-9A9A", "quorvalen-0000-zzzz-9a9a", true},
      // The Kelvin sign lower-cases to k.
      {"quorvalen-\u212ab12-cd34-ef56", "quorvalen-kb12-cd34-ef56", true},
      // Inner characters are untouched.
      {"quorvalen-ab12 -cd34-ef56", "quorvalen-ab12 -cd34-ef56", false},
      {"quorvalen-ab12-cd34-ef56\nquorvalen-ab12-cd34-ef56",
       "quorvalen-ab12-cd34-ef56\nquorvalen-ab12-cd34-ef56", false},
      // A zero-width space is not white space.
      {"quorvalen-ab12-cd34-ef56\u200b", "quorvalen-ab12-cd34-ef56\u200b", false},
      // I with dot above lower-cases to i and a combining dot: not a plain i.
      {"quorvalen-ab12-cd34-ef5\u0130", "quorvalen-ab12-cd34-ef5i\u0307", false},
      {"quorvalen-ab12-cd34-ef567", "quorvalen-ab12-cd34-ef567", false},  // a sixth character
      {"quorvalen-ab12-cd345-ef56", "quorvalen-ab12-cd345-ef56", false},
      {"quorvalen-ab_2-cd34-ef56", "quorvalen-ab_2-cd34-ef56", false},
      {"quorvalem-ab12-cd34-ef56", "quorvalem-ab12-cd34-ef56", false},
      {"xquorvalen-ab12-cd34-ef5", "xquorvalen-ab12-cd34-ef5", false},
      {"quorvalen-ab12-cd34", "quorvalen-ab12-cd34", false},
      {"quorvalen-ab12-cd34-", "quorvalen-ab12-cd34-", false},
      {"quorvalen-ab12-cd34ef56", "quorvalen-ab12-cd34ef56", false},
      {"quorvalen-ab12-cd34-éf56", "quorvalen-ab12-cd34-éf56", false},
      {" \n ", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnrollmentCode::normalized(c.in), c.normalized) << c.in;
    EXPECT_EQ(EnrollmentCode::valid(c.in), c.valid) << c.in;
  }
}

TEST(EnrollmentFailure, DescribesEachCaseInItsEnglishText) {
  struct Case {
    EnrollmentFailure failure;
    std::string description;
  };
  const std::vector<Case> cases = {
      {EnrollmentFailure::authorization(-60008), "Administrator authorization failed (-60008)."},
      {EnrollmentFailure::authorization(0), "Administrator authorization failed (0)."},
      {EnrollmentFailure::execution(-1), "The enrollment helper could not start (-1)."},
      {EnrollmentFailure::execution(-60006), "The enrollment helper could not start (-60006)."},
      {EnrollmentFailure::failed(""), "Enrollment did not complete."},
      {EnrollmentFailure::failed("tool said no"), "tool said no"},
      {EnrollmentFailure::unavailable(),
       "The privileged enrollment service is unavailable on this Mac."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.failure.description(), c.description);
}

// Records every call and hands out handles it can count back in. The tool's side of the socket
// is either a thread that reads to end of input and answers, or a real executor underneath.
class RecordingExecutor final : public PrivilegedExecutor {
 public:
  int32_t createStatus = 0;
  bool giveAuthorization = true;
  bool functionFound = true;
  int32_t executeStatus = 0;
  bool giveSocket = true;
  bool closePeerFirst = false;  // the tool is gone before the code is written
  std::string reply;
  std::shared_ptr<PrivilegedExecutor> inner;
  std::function<void()> afterExecute;

  ~RecordingExecutor() override {
    if (peer_.joinable()) peer_.join();
  }

  int32_t createAuthorization(uint32_t flags, Authorization& out) override {
    record("create " + std::to_string(flags));
    if (inner) {
      int32_t s = inner->createAuthorization(flags, out);
      if (out != 0) ++auths_;
      return s;
    }
    if (giveAuthorization) {
      out = 0x100;
      ++auths_;
    }
    return createStatus;
  }
  void freeAuthorization(Authorization a, uint32_t flags) override {
    record("free " + std::to_string(flags));
    if (a != 0) --auths_;
    if (inner) inner->freeAuthorization(a, flags);
  }
  Function lookUpExecute(const std::string& lib, const std::string& symbol) override {
    record("look up " + lib + " " + symbol);
    Function f = inner ? inner->lookUpExecute(lib, symbol) : (functionFound ? 0x200 : 0);
    if (f != 0) ++functions_;
    return f;
  }
  void closeExecute(Function f) override {
    record("close");
    if (f != 0) --functions_;
    if (inner) inner->closeExecute(f);
  }
  int32_t execute(Function f, Authorization a, const std::string& tool, uint32_t options,
                  int& socket) override {
    record("execute " + tool + " " + std::to_string(options));
    if (inner) {
      int32_t s = inner->execute(f, a, tool, options, socket);
      if (afterExecute) afterExecute();
      peerFd_ = -1;
      return s;
    }
    socket = -1;
    if (giveSocket) {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
      socket = ends[0];
      struct stat st {};
      ::fstat(socket, &st);
      socketName_ = "socket:[" + std::to_string(st.st_ino) + "]";
      if (closePeerFirst) {
        ::close(ends[1]);
      } else {
        peerFd_ = ends[1];
        peer_ = std::thread([this] { serve(); });
      }
    }
    return executeStatus;
  }

  std::vector<std::string> calls() {
    qv::MutexLock lock(mu_);
    return calls_;
  }
  int openHandles() const { return auths_ + functions_; }
  // What the tool read before end of input, once it has answered.
  std::string received() {
    if (peer_.joinable()) peer_.join();
    return received_;
  }
  // No descriptor of this process refers to the socket end the core was given.
  bool coreEndClosed() {
    if (socketName_.empty()) return true;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string() == socketName_) return false;
    }
    return true;
  }

 private:
  void record(std::string c) {
    qv::MutexLock lock(mu_);
    calls_.push_back(std::move(c));
  }
  void serve() {
    char buf[256];
    while (true) {
      ssize_t n = ::read(peerFd_, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = ::send(peerFd_, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(peerFd_);
  }

  qv::Mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> auths_{0};
  std::atomic<int> functions_{0};
  int peerFd_ = -1;
  std::thread peer_;
  std::string received_;
  std::string socketName_;  // "socket:[inode]" of the end handed out
};

// Runs one enrollment to its end on a manual main executor.
EnrollmentResult enroll(std::shared_ptr<PrivilegedExecutor> executor, std::string toolPath,
                        std::string_view code, std::chrono::milliseconds limit = 20s) {
  ManualExecutor main;
  std::optional<EnrollmentResult> got;
  PrivilegedEnrollment::run(main, {std::move(executor), std::move(toolPath)}, code,
                            [&](EnrollmentResult r) { got = std::move(r); });
  // The result is posted, never delivered from inside run.
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(main.runUntil([&] { return got.has_value(); }, limit));
  if (!got) return {EnrollmentFailure::failed("no result"), {}};
  return std::move(*got);
}

const std::string kLookUp = std::string("look up ") + PrivilegedEnrollment::kSecurityFramework +
                            " " + PrivilegedEnrollment::kExecuteSymbol;
const std::string kExecute = std::string("execute ") + kSystemTool + " 0";

TEST(PrivilegedEnrollment, EachStepsFailureGivesItsErrorAndEveryHandleIsGivenBack) {
  struct Case {
    std::string name;
    std::function<void(RecordingExecutor&)> setUp;
    std::string code = kCode;
    std::string toolPath = kSystemTool;
    std::optional<FailureKind> kind;  // none: enrolled
    std::string description;          // or the whole output when enrolled
    std::vector<std::string> calls;
    bool talked = false;  // the code reached the tool
  };
  const std::vector<std::string> all = {"create 19", kLookUp, kExecute, "close", "free 0"};
  const std::vector<Case> cases = {
      {"authorisation refused",
       [](auto& e) {
         e.createStatus = -60008;
         e.giveAuthorization = false;
       },
       kCode,
       kSystemTool,
       FailureKind::authorization,
       "Administrator authorization failed (-60008).",
       {"create 19"}},
      {"authorisation status zero but none given",
       [](auto& e) { e.giveAuthorization = false; },
       kCode,
       kSystemTool,
       FailureKind::authorization,
       "Administrator authorization failed (0).",
       {"create 19"}},
      {"authorisation refused but handed back",
       [](auto& e) { e.createStatus = -2; },
       kCode,
       kSystemTool,
       FailureKind::authorization,
       "Administrator authorization failed (-2).",
       {"create 19", "free 0"}},
      {"execute function missing",
       [](auto& e) { e.functionFound = false; },
       kCode,
       kSystemTool,
       FailureKind::unavailable,
       "The privileged enrollment service is unavailable on this Mac.",
       {"create 19", kLookUp, "free 0"}},
      {"prompt cancelled",
       [](auto& e) {
         e.executeStatus = -60006;
         e.giveSocket = false;
       },
       kCode, kSystemTool, FailureKind::execution,
       "The enrollment helper could not start (-60006).", all},
      {"failed with a socket anyway", [](auto& e) { e.executeStatus = -1; }, kCode, kSystemTool,
       FailureKind::execution, "The enrollment helper could not start (-1).", all},
      {"started without a socket", [](auto& e) { e.giveSocket = false; }, kCode, kSystemTool,
       FailureKind::execution, "The enrollment helper could not start (0).", all},
      {"tool gone before the code", [](auto& e) { e.closePeerFirst = true; }, kCode, kSystemTool,
       FailureKind::failed, PrivilegedEnrollment::kNotDelivered, all},
      {"marker among other lines",
       [](auto& e) { e.reply = "checking\nQuorvalen enrollment completed.\nbye\n"; }, kCode,
       kSystemTool, std::nullopt, "checking\nQuorvalen enrollment completed.\nbye\n", all, true},
      {"marker inside a line", [](auto& e) { e.reply = ">>Quorvalen enrollment completed.<<"; },
       kCode, kSystemTool, std::nullopt, ">>Quorvalen enrollment completed.<<", all, true},
      {"marker in other case", [](auto& e) { e.reply = "quorvalen enrollment completed.\n"; },
       kCode, kSystemTool, FailureKind::failed, "quorvalen enrollment completed.", all, true},
      {"six lines and blanks",
       [](auto& e) { e.reply = "\none\ntwo\n\nthree\n\n\nfour\nfive\nsix\n\n"; }, kCode,
       kSystemTool, FailureKind::failed, "three\nfour\nfive\nsix", all, true},
      {"fewer than four lines", [](auto& e) { e.reply = "only\n\nthis"; }, kCode, kSystemTool,
       FailureKind::failed, "only\nthis", all, true},
      {"empty output", [](auto&) {}, kCode, kSystemTool, FailureKind::failed,
       "Enrollment did not complete.", all, true},
      {"only blank lines", [](auto& e) { e.reply = "\n\n\n"; }, kCode, kSystemTool,
       FailureKind::failed, "Enrollment did not complete.", all, true},
      {"invalid UTF-8 and a carriage return", [](auto& e) { e.reply = "bad \xff\xfe byte\r\n"; },
       kCode, kSystemTool, FailureKind::failed, "bad \ufffd\ufffd byte\r", all, true},
      {"code of the wrong form",
       [](auto&) {},
       "quorvalen-ab12-cd34-ef567",
       kSystemTool,
       FailureKind::failed,
       PrivilegedEnrollment::kInvalidFormat,
       {}},
      {"code with an underscore",
       [](auto&) {},
       "quorvalen-ab_2-cd34-ef56",
       kSystemTool,
       FailureKind::failed,
       PrivilegedEnrollment::kInvalidFormat,
       {}},
      // /tmp is writable by everyone, so its files could have been swapped.
      {"tool below a world-writable folder",
       [](auto&) {},
       kCode,
       "/tmp",
       FailureKind::unavailable,
       "The privileged enrollment service is unavailable on this Mac.",
       {}},
      {"tool missing",
       [](auto&) {},
       kCode,
       "/usr/local/quorvalen/bin/none",
       FailureKind::unavailable,
       "The privileged enrollment service is unavailable on this Mac.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = std::make_shared<RecordingExecutor>();
    c.setUp(*ex);
    EnrollmentResult r = enroll(ex, c.toolPath, "  " + c.code + "\n");
    if (c.kind) {
      ASSERT_TRUE(r.failure.has_value());
      EXPECT_EQ(r.failure->kind(), *c.kind);
      EXPECT_EQ(r.failure->description(), c.description);
      EXPECT_EQ(r.output, "");
    } else {
      EXPECT_FALSE(r.failure.has_value()) << r.failure->description();
      EXPECT_EQ(r.output, c.description);
    }
    EXPECT_EQ(ex->calls(), c.calls);
    EXPECT_EQ(ex->openHandles(), 0);
    EXPECT_TRUE(ex->coreEndClosed());
    // One line, then end of input (or the tool would still be reading).
    EXPECT_EQ(ex->received(), c.talked ? std::string(kCode) + "\n" : "");
  }

  // No executor at all: the service is unavailable.
  EnrollmentResult r = enroll(nullptr, kSystemTool, kCode);
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_EQ(r.failure->kind(), FailureKind::unavailable);
}

// A folder of scripts that stand in for the enrollment tool and for pkexec, made below the test
// binary's own folder: the tool check needs every folder above a tool to be root's and closed to
// others, which the system's temporary folder is not.
class ScriptFolder {
 public:
  ScriptFolder() {
    std::string base = fs::read_symlink("/proc/self/exe").parent_path().string();
    std::string tmpl = base + "/enroll-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    path_ = tmpl;
    [[maybe_unused]] int rc = ::chown(path_.c_str(), 0, 0);
    ::chmod(path_.c_str(), 0755);
    reason_ = checkRootOwnedTool(write("probe", "#!/bin/sh\n")).message();
  }
  ~ScriptFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Empty when tools here pass the check (root's folders all the way up).
  const std::string& unusableBecause() const { return reason_; }
  const std::string& path() const { return path_; }

  std::string write(const std::string& name, const std::string& text, mode_t mode = 0755) {
    std::string p = path_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string launcher() { return write("pkexec", "#!/bin/sh\nexec \"$@\"\n"); }

 private:
  std::string path_;
  std::string reason_ = "no folder";
};

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Every child the runs started has been waited for.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(PrivilegedEnrollment, RealToolsRunThroughTheLauncherOnASocket) {
  ScriptFolder dir;
  if (!dir.unusableBecause().empty()) GTEST_SKIP() << dir.unusableBecause();
  const std::string launcher = dir.launcher();
  const std::string closedFlag = dir.path() + "/closed";
  struct Case {
    std::string name;
    std::string script;
    std::optional<FailureKind> kind;
    std::string text;  // description, or the whole output when enrolled
    bool waitForClose = false;
  };
  const std::string mb(6'000'000, 'x');
  const std::vector<Case> cases = {
      {"marker among other lines",
       "read -r code\nprintf 'starting\\nQuorvalen enrollment completed.\\ncode=%s\\n' \"$code\"\n",
       std::nullopt,
       "starting\nQuorvalen enrollment completed.\ncode=" + std::string(kCode) + "\n"},
      {"six lines and blanks",
       "read -r code\nprintf 'one\\n\\ntwo\\nthree\\n\\n\\nfour\\nfive\\nsix\\n\\n'\n",
       FailureKind::failed, "three\nfour\nfive\nsix"},
      {"empty output", "read -r code\n", FailureKind::failed, "Enrollment did not complete."},
      // The second read ends at once: the code is followed by end of input.
      {"reads exactly one line",
       "read -r code\nif read -r more; then echo \"more: $more\"; else echo \"end after $code\"; "
       "fi\n",
       FailureKind::failed, "end after " + std::string(kCode)},
      {"closes its input at once", "exec 0<&- 1>&-\n: > '" + closedFlag + "'\n",
       FailureKind::failed, PrivilegedEnrollment::kNotDelivered, true},
      {"writes megabytes",
       "read -r code\nhead -c 6000000 /dev/zero | tr '\\0' x\necho\necho 'Quorvalen enrollment "
       "completed.'\n",
       std::nullopt, mb + "\nQuorvalen enrollment completed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(closedFlag.c_str());
    const std::string tool = dir.write("bin/tool", "#!/bin/sh\n" + c.script);
    auto ex = std::make_shared<RecordingExecutor>();
    ex->inner = std::make_shared<PkexecExecutor>(launcher);
    if (c.waitForClose) ex->afterExecute = [&] { EXPECT_TRUE(waitForFile(closedFlag, 10s)); };
    EnrollmentResult r = enroll(ex, tool, "\tQUORVALEN-AB12-CD34-EF56  \n");
    if (c.kind) {
      ASSERT_TRUE(r.failure.has_value());
      EXPECT_EQ(r.failure->kind(), *c.kind);
      EXPECT_EQ(r.failure->description(), c.text);
    } else {
      ASSERT_FALSE(r.failure.has_value()) << r.failure->description();
      EXPECT_EQ(r.output.size(), c.text.size());
      EXPECT_TRUE(r.output == c.text);
    }
    EXPECT_EQ(ex->openHandles(), 0);
    EXPECT_TRUE(noChildLeft());
  }
}

TEST(PrivilegedEnrollment, AToolThatNeverEndsLeavesTheMainLoopRunning) {
  ScriptFolder dir;
  if (!dir.unusableBecause().empty()) GTEST_SKIP() << dir.unusableBecause();
  const std::string pidFile = dir.path() + "/pid";
  const std::string tool =
      dir.write("bin/tool", "#!/bin/sh\nread -r code\necho $$ > '" + pidFile + ".new'\nmv '" +
                                pidFile + ".new' '" + pidFile + "'\nexec sleep 600\n");
  auto ex = std::make_shared<RecordingExecutor>();
  ex->inner = std::make_shared<PkexecExecutor>(dir.launcher());

  ManualExecutor main;
  std::optional<EnrollmentResult> got;
  PrivilegedEnrollment::run(main, {ex, tool}, kCode, [&](EnrollmentResult r) { got = r; });
  ASSERT_TRUE(waitForFile(pidFile, 10s));
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);

  // The tool is running and holds the socket: the main loop still runs other work.
  bool other = false;
  main.post([&] { other = true; });
  main.runUntilIdle();
  EXPECT_TRUE(other);
  EXPECT_FALSE(got.has_value());

  // When it ends, its result is posted back.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(main.runUntil([&] { return got.has_value(); }, 10s));
  ASSERT_TRUE(got->failure.has_value());
  EXPECT_EQ(got->failure->description(), "Enrollment did not complete.");
  EXPECT_EQ(ex->openHandles(), 0);
  EXPECT_TRUE(noChildLeft());
}

TEST(PrivilegedEnrollment, AMissingLauncherMakesTheServiceUnavailableAndStartsNothing) {
  auto ex = std::make_shared<RecordingExecutor>();
  ex->inner = std::make_shared<PkexecExecutor>("/nonexistent/bin/pkexec");
  EnrollmentResult r = enroll(ex, kSystemTool, kCode);
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_EQ(r.failure->kind(), FailureKind::unavailable);
  EXPECT_EQ(ex->calls(), (std::vector<std::string>{"create 19", kLookUp, "free 0"}));
  EXPECT_EQ(ex->openHandles(), 0);
  EXPECT_TRUE(noChildLeft());
}

TEST(RootOwnedTool, OnlyAToolThatNobodyButRootCouldHavePlacedPasses) {
  ScriptFolder dir;
  if (!dir.unusableBecause().empty()) GTEST_SKIP() << dir.unusableBecause();
  const std::string d = dir.path();
  dir.write("bin/tool", "#!/bin/sh\n");
  dir.write("bin/group-writable", "#!/bin/sh\n", 0775);
  dir.write("bin/other-writable", "#!/bin/sh\n", 0757);
  dir.write("bin/theirs", "#!/bin/sh\n");
  ASSERT_EQ(::chown((d + "/bin/theirs").c_str(), 1234, 1234), 0);
  dir.write("open/tool", "#!/bin/sh\n");
  ::chmod((d + "/open").c_str(), 0775);
  dir.write("foreign/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chown((d + "/foreign").c_str(), 1234, 0), 0);
  fs::create_symlink(d + "/bin/tool", d + "/bin/link-ok");
  fs::create_symlink(d + "/open/tool", d + "/bin/link-open");
  fs::create_directories(d + "/bin/folder");
  // A group-writable folder's link to a good tool: the link itself could be swapped.
  fs::create_symlink(d + "/bin/tool", d + "/open/link");

  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {d + "/bin/tool", true},
      {d + "/bin/link-ok", true},
      {d + "/bin/group-writable", false},
      {d + "/bin/other-writable", false},
      {d + "/bin/theirs", false},
      {d + "/open/tool", false},
      {d + "/foreign/tool", false},
      {d + "/bin/link-open", false},
      {d + "/open/link", false},
      {d + "/bin/folder", false},
      {d + "/bin/missing", false},
      {"bin/tool", false},
      {d + "/bin/", false},
  };
  for (const Case& c : cases) {
    Error e = checkRootOwnedTool(c.path);
    EXPECT_EQ(e.ok(), c.ok) << c.path << ": " << e.message();
  }
}

}  // namespace
}  // namespace qv::app
