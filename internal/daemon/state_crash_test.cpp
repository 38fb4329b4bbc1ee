// Kills a process that rewrites every state file at random moments, then starts as the daemon
// would. This covers process death only: a power loss can also lose what the kernel had not yet
// written, which no test here simulates.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "internal/daemon/machine_identity.h"
#include "internal/daemon/netmap_cache.h"
#include "internal/daemon/secret_store.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/state_file.h"
#include "internal/daemon/testing/crash_state.h"
#include "test/support/temp_dir.h"

extern char** environ;

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using testing::CrashStateVersions;
using testing::StateVersion;
using testsupport::TempDir;

// Bounds of the run: whichever comes first.
constexpr int kMaxRounds = 300;
constexpr auto kMaxRunTime = std::chrono::seconds(25);
// A kill lands this long after the start (or after the first rewrite), at random.
constexpr int kMaxKillDelayMs = 30;
// Rounds share a folder this many at a time, so some start fresh and most find old state.
constexpr int kRoundsPerFolder = 12;

// One qv-state-crash process, its standard output on a pipe.
class Writer {
 public:
  explicit Writer(const std::string& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string path = QV_STATE_CRASH_PATH;
    char* argv[] = {path.data(), const_cast<char*>(dir.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << path << ": " << rc;
      pid_ = -1;
    }
  }
  ~Writer() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (!WIFSIGNALED(status)) ADD_FAILURE() << "the writer ended by itself: status " << status;
    pid_ = -1;
  }

  // Reads until the writer has printed both lines, or until limit passes or it dies.
  void ReadLines(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (text_.find("\nbinding ") == std::string::npos || text_.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  // After Kill: everything it printed.
  void ReadRest() {
    char buf[512];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;)
      text_.append(buf, static_cast<size_t>(n));
  }

  // The value of a printed line ("key", "binding"), if the writer got that far.
  std::optional<std::string> Printed(const std::string& name) const {
    const std::string tag = name + " ";
    size_t at = text_.rfind(tag, 0) == 0 ? 0 : text_.find("\n" + tag);
    if (at == std::string::npos) return std::nullopt;
    if (at != 0) ++at;
    const size_t end = text_.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return text_.substr(at + tag.size(), end - at - tag.size());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

std::optional<std::string> ReadIfPresent(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One folder's identity as the first start after a kill found it.
struct Known {
  types::Key private_key;
  std::string binding;
  std::array<StateVersion, 2> versions;
};

// Starts on dir as the daemon would and checks that each file holds one whole version.
void CheckState(const std::string& dir, std::optional<Known>& known, const Writer& w) {
  auto st = loadOrCreateState(dir);
  ASSERT_TRUE(st.ok()) << "a start refused the state: " << st.error().message();
  auto binding = loadOrCreateInstallationID(dir);
  ASSERT_TRUE(binding.ok()) << binding.error().message();
  if (!known) {
    known = Known{st->PrivateKey, *binding, CrashStateVersions(st->PrivateKey)};
  }
  ASSERT_EQ(st->PrivateKey, known->private_key) << "the node key changed";
  EXPECT_EQ(*binding, known->binding) << "the installation identity changed";
  if (auto key = w.Printed("key")) {
    EXPECT_EQ(*key, st->PrivateKey.Public()->String());
  }
  if (auto b = w.Printed("binding")) {
    EXPECT_EQ(*b, *binding);
  }

  const auto& v = known->versions;
  struct Small {
    std::string_view file;
    std::string a, b;
  };
  const Small smalls[] = {
      {kNodeIDFile, v[0].node_id, v[1].node_id},
      {kSessionTokenFile, v[0].session_token, v[1].session_token},
      {kPreferredExitFile, v[0].preferred_exit, v[1].preferred_exit},
      {kInternetFallbackFile, "true", "false"},
  };
  for (const auto& s : smalls) {
    auto text = ReadIfPresent(statePath(dir, s.file));
    if (text) {
      EXPECT_TRUE(*text == s.a || *text == s.b) << s.file << " is mixed: " << *text;
    }
  }

  auto netmap = loadCachedNetmap(dir, testing::kCrashCoordURL, testing::kCrashRole, st->PrivateKey);
  if (netmap.ok()) {
    EXPECT_TRUE(*netmap == v[0].netmap || *netmap == v[1].netmap)
        << "cached map version " << netmap->Version << " is not one that was written";
  } else {
    EXPECT_TRUE(netmap.error().IsNotFound()) << netmap.error().message();
  }

  const bool store_present = fs::exists(statePath(dir, kSecretStoreFile));
  auto secrets = loadPQSecrets(dir, st->PrivateKey);
  ASSERT_TRUE(secrets.ok()) << secrets.error().message();
  if (store_present) {
    EXPECT_TRUE(*secrets == v[0].secrets || *secrets == v[1].secrets)
        << "the store holds " << secrets->size() << " records of neither version";
  } else {
    EXPECT_TRUE(secrets->empty());
  }
}

TEST(StateCrash, KilledWriterLeavesEveryFileAbsentOrOneWholeVersion) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay(0, kMaxKillDelayMs);

  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, writing = 0;
  std::unique_ptr<TempDir> folder;
  std::optional<Known> known;
  for (; rounds < kMaxRounds && std::chrono::steady_clock::now() - start < kMaxRunTime; ++rounds) {
    if (rounds % kRoundsPerFolder == 0) {
      folder = std::make_unique<TempDir>("qv-crash");
      known.reset();
    }
    const std::string dir = folder->File("state");
    Writer w(dir);
    // Every other kill counts from the writer's first rewrite rather than from its start, so
    // kills land in both phases however slowly a busy machine starts the writer.
    if (rounds % 2 == 1) w.ReadLines(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    w.Kill();
    w.ReadRest();
    if (w.Printed("binding")) ++writing;
    CheckState(dir, known, w);
    if (HasFatalFailure() || HasFailure()) break;
  }
  RecordProperty("rounds", rounds);
  RecordProperty("rounds_killed_while_writing", writing);
  std::printf("%d rounds in %.1f s, %d killed while rewriting the files\n", rounds,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              writing);
  EXPECT_GT(writing, 0) << "no kill landed while the files were being rewritten";
}

TEST(StateCrash, TwoFirstStartsAgreeOnTheKeyAndTheInstallationIdentity) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir folder("qv-race");
    const std::string dir = folder.File("state");
    Writer a(dir), b(dir);
    a.ReadLines(std::chrono::seconds(20));
    b.ReadLines(std::chrono::seconds(20));
    a.Kill();
    b.Kill();
    ASSERT_TRUE(a.Printed("key") && b.Printed("key")) << "a writer did not start";
    EXPECT_EQ(*a.Printed("key"), *b.Printed("key"));
    EXPECT_EQ(*a.Printed("binding"), *b.Printed("binding"));
    auto st = loadOrCreateState(dir);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->PrivateKey.Public()->String(), *a.Printed("key"));
  }
}

}  // namespace
}  // namespace qv::daemon
