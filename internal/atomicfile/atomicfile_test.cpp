#include "internal/atomicfile/atomicfile.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeDir(fs::temp_directory_path()); }
  // Kill tests run where syncing is cheap (tmpfs), so that a few hundred rounds fit in a couple
  // of seconds; a SIGKILL does not lose what the kernel already has, so the property tested is
  // the same on any file system.
  void UseFastFileSystem() {
    std::error_code ec;
    if (::access("/dev/shm", W_OK) == 0 && fs::is_directory("/dev/shm", ec)) {
      fs::remove_all(dir_, ec);
      MakeDir("/dev/shm");
    }
  }
  void MakeDir(const fs::path& root) {
    std::string tmpl = (root / "atomicfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesAndReplacesWithMode0600AndNoLeftovers) {
  const std::string path = PathOf("state");
  const mode_t old_umask = ::umask(0);
  Error err = WriteFile(path, "first");
  ::umask(old_umask);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Read(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);

  // A target with wider permissions comes back as 0600; empty data gives an empty file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(path, "").ok());
  EXPECT_EQ(Read(path), "");
  EXPECT_EQ(ModeOf(path), 0600u);

  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(WriteFile(path, big).ok());
  EXPECT_EQ(Read(path), big);
  EXPECT_EQ(Names(), std::vector<std::string>{"state"});
}

TEST_F(AtomicFileTest, FailedRenameLeavesTargetAndRemovesTemporaryFile) {
  // rename() cannot replace a non-empty directory, even as root.
  const std::string target = PathOf("target");
  fs::create_directory(target);
  { std::ofstream(target + "/inside") << "keep"; }

  Error err = WriteFile(target, "new");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.IsErrno(EISDIR) || err.IsErrno(ENOTEMPTY) || err.IsErrno(EEXIST))
      << err.message();
  // The error names the temporary file, which sits beside the target with the expected name.
  const std::regex form("rename " + dir_.string() + "/\\.target\\.tmp-[0-9a-f]+ " + target +
                        ": .*");
  EXPECT_TRUE(std::regex_match(err.message(), form)) << err.message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(Read(target + "/inside"), "keep");
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
}

TEST_F(AtomicFileTest, MissingDirectoryAndBadSyncTargets) {
  Error err = WriteFile(PathOf("missing/state"), "x");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.IsErrno(ENOENT)) << err.message();
  EXPECT_NE(err.message().find(PathOf("missing/.state.tmp-")), std::string::npos) << err.message();
  EXPECT_TRUE(Names().empty());

  EXPECT_TRUE(SyncDir(dir_.string()).ok());
  Error missing = SyncDir(PathOf("nope"));
  EXPECT_TRUE(missing.IsErrno(ENOENT)) << missing.message();
  EXPECT_EQ(missing.message().rfind("open " + PathOf("nope") + ": ", 0), 0u);
  ASSERT_TRUE(WriteFile(PathOf("file"), "x").ok());
  EXPECT_FALSE(SyncDir(PathOf("file")).ok());
}

TEST_F(AtomicFileTest, RelativePathStaysInItsDirectory) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  Error err = WriteFile("relative", "data");
  fs::current_path(old_cwd);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Read(PathOf("relative")), "data");
  EXPECT_EQ(Names(), std::vector<std::string>{"relative"});
}

TEST_F(AtomicFileTest, ConcurrentWritersEachUseTheirOwnTemporaryFile) {
  const std::string path = PathOf("shared");
  std::vector<std::thread> writers;
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(4096 + i, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        if (!WriteFile(path, contents[i]).ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(std::find(contents.begin(), contents.end(), Read(path)), contents.end());
  EXPECT_EQ(Names(), std::vector<std::string>{"shared"});
}

using Clock = std::chrono::steady_clock;

// Runs body(start) in a child, where start(unit) is called right before the work under test
// begins, with how long one unit of that work took in the child itself (fork and sanitizers make
// children slower than their parent). The child is killed at a random moment within two units of
// that start; the moment is taken from the shared monotonic clock, so the parent's own wake-up
// latency does not shift it.
template <typename Body>
void KillMidway(std::mt19937& rng, Body body) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const int out = pipe_fds[1];
    body([out](Clock::duration unit) {
      const int64_t msg[2] = {Clock::now().time_since_epoch().count(), unit.count()};
      (void)!::write(out, msg, sizeof msg);
    });
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int64_t msg[2] = {0, 0};
  const bool started = ::read(pipe_fds[0], msg, sizeof msg) == sizeof msg;
  ::close(pipe_fds[0]);
  if (started) {
    std::uniform_int_distribution<int64_t> delay(0, 2 * msg[1]);
    std::this_thread::sleep_until(Clock::time_point(Clock::duration(msg[0] + delay(rng))));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(started) << "child failed before the work under test";
}

// How long call() takes.
template <typename Call>
Clock::duration TimeOf(Call call) {
  const auto start = Clock::now();
  call();
  return Clock::now() - start;
}

TEST_F(AtomicFileTest, KilledWriterLeavesOldOrNewContentNeverAMixture) {
  constexpr size_t kSize = 256 * 1024;
  constexpr int kMinRounds = 20;
  constexpr int kRounds = 300;
  UseFastFileSystem();
  const std::string a(kSize, 'A'), b(kSize, 'B');
  const std::string path = PathOf("state");
  ASSERT_TRUE(WriteFile(path, a).ok());

  std::mt19937 rng(12345);
  int seen_a = 0, seen_b = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int round = 0;
  // At least kMinRounds, then more while time allows.
  for (; round < kMinRounds || (round < kRounds && std::chrono::steady_clock::now() < deadline);
       ++round) {
    KillMidway(rng, [&](auto start) {
      // The first write warms the child up, the second is timed, the rest are under test.
      int i = round;
      auto write_next = [&] {
        if (!WriteFile(path, i++ % 2 ? a : b).ok()) ::_exit(1);
      };
      write_next();
      start(TimeOf(write_next));
      for (;;) write_next();
    });
    const std::string now = Read(path);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    (now == a ? seen_a : seen_b)++;
    // Temporary files of killed writers may stay behind; they never replace the target.
    for (const auto& name : Names()) {
      if (name != "state") fs::remove(PathOf(name));
    }
  }
  // Both contents showing up proves the children really were replacing the file when killed.
  EXPECT_GT(seen_a, 0);
  EXPECT_GT(seen_b, 0);
}

TEST_F(AtomicFileTest, CreateExclusiveNeverReplacesAndNeverLeavesPartialFiles) {
  const std::string path = PathOf("node.key");
  ASSERT_TRUE(CreateExclusive(path, "secret-1").ok());
  EXPECT_EQ(Read(path), "secret-1");
  EXPECT_EQ(ModeOf(path), 0600u);

  Error again = CreateExclusive(path, "secret-2");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.IsErrno(EEXIST)) << again.message();
  EXPECT_EQ(Read(path), "secret-1");
  EXPECT_EQ(Names(), std::vector<std::string>{"node.key"});

  // Also refused over a directory or a dangling symbolic link.
  fs::create_directory(PathOf("dir"));
  EXPECT_TRUE(CreateExclusive(PathOf("dir"), "x").IsErrno(EEXIST));
  fs::create_symlink(PathOf("nowhere"), PathOf("link"));
  EXPECT_TRUE(CreateExclusive(PathOf("link"), "x").IsErrno(EEXIST));
  EXPECT_FALSE(fs::exists(PathOf("nowhere")));
  EXPECT_TRUE(CreateExclusive(PathOf("missing/x"), "x").IsErrno(ENOENT));

  // A child creating file after file is killed at random moments: every file that exists under
  // its name is complete; only temporary files may be left unfinished.
  UseFastFileSystem();
  const std::string big(256 * 1024, 'K');
  std::mt19937 rng(777);
  int complete = 0, unfinished = 0, round = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  for (; round < 5 || (round < 100 && Clock::now() < deadline); ++round) {
    KillMidway(rng, [&](auto start) {
      int i = 0;
      auto create_next = [&] {
        if (!CreateExclusive(PathOf("identity-" + std::to_string(i++)), big).ok()) ::_exit(1);
      };
      create_next();
      start(TimeOf(create_next));
      for (;;) create_next();
    });
    for (const auto& name : Names()) {
      if (name.rfind("identity-", 0) == 0) {
        ASSERT_EQ(Read(PathOf(name)), big) << "round " << round << ": " << name;
        ++complete;
      } else {
        ASSERT_EQ(name.rfind(".identity-", 0), 0u) << name;
        ASSERT_NE(name.find(".tmp-"), std::string::npos) << name;
        ++unfinished;
      }
      fs::remove(PathOf(name));
    }
  }
  EXPECT_GT(complete, 0);
  // Temporary files left behind show that kills did land in the middle of a creation.
  EXPECT_GT(unfinished, 0);
}

}  // namespace
}  // namespace qv::atomicfile
