/*
 * Tests loadOrCreateState, readOptionalStateFile, the save functions and the two enrollment
 * predicates against real temporary folders. Each test builds a TempDir and plants files, links,
 * FIFOs or modes in it. It then calls loadOrCreateState and checks two things: the returned
 * persistedState or its exact error message, and what was left on disk, measured through ModeOf.
 * Loads that could hang run under std::async with a 20-second wait, so a stuck load shows up as a
 * failed expectation. The save test reloads what it wrote, so writer and reader are checked
 * against each other.
 */
#include "internal/daemon/state_dir.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/control/api_error.h"
#include "internal/types/key.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadFile;
using testsupport::TempDir;

// Uses lstat, so a symbolic link reports its own mode rather than its target's. Masking with 07777
// keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the result
// compares directly with 0700 or 0600. If lstat fails, the expectation fails and the zeroed struct
// yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process umask for one scope and restores the previous value on destruction. umask is
// process-wide, so any thread creating files meanwhile sees the same mask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Under umask 0 nothing narrows the modes the code requests, so the 0700 and 0600 checks prove
// that the code sets those modes itself instead of relying on the mask.
TEST(StateDir, FirstStartCreatesPrivateFolderAndKeyEvenUnderAnOpenUmask) {
  TempDir tmp;
  // Two missing parents sit below the temp folder, so the first load must create the whole chain.
  const std::string dir = tmp.File("a/b/state");
  persistedState first;
  {
    ScopedUmask open(0);
    auto st = loadOrCreateState(dir);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // The copy is taken inside the block so the umask is restored before any further file is made.
    first = *st;
  }
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(tmp.File("a")), 0700u) << "parents are made private too";
  const std::string key_path = dir + "/node.key";
  EXPECT_EQ(ModeOf(key_path), 0600u);
  EXPECT_FALSE(first.PrivateKey.IsZero());
  EXPECT_EQ(ReadFile(key_path), first.PrivateKey.String()) << "44 characters, nothing else";
  // On a first start only the key exists, so every other field comes back as its default.
  EXPECT_EQ(first.NodeID, "");
  EXPECT_EQ(first.SessionToken, "");
  EXPECT_EQ(first.PreferredExit, "");
  EXPECT_FALSE(first.InternetFallback);
  // Only the key: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // The trailing slash must name the same folder. The second load reads the existing key instead
  // of generating another.
  auto again = loadOrCreateState(dir + "/");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->PrivateKey, first.PrivateKey);
}

// Each case plants a node.key at 0644 and loads. An accepted key must parse after trimming and
// leave the file narrowed to 0600. A refused one must fail with the fixed refusal message. In both
// branches the file's bytes are unchanged, so bad content is never replaced by a new identity.
TEST(StateDir, NodeKeyIsParsedTrimmedAndNeverReplaced) {
  // A freshly generated key supplies the valid text that every accepted case wraps.
  auto key = types::GenerateKey();
  ASSERT_TRUE(key.ok());
  const std::string text = key->String();
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  // The accepted cases differ only in surrounding white space, including CR and U+00A0. The
  // refused ones are the case named zero key, non-key text, leading binary bytes, empty and blank
  // files, a key cut to 43 characters, two keys joined by a newline, a case named 33 bytes, and a
  // 70000-byte file.
  const Case cases[] = {
      {"trailing newline", text + "\n", true},
      {"surrounding white space", " \t" + text + "\r\n\u00a0", true},
      {"zero key", std::string(43, 'A') + "=", false},
      {"garbage", "not a key at all", false},
      {"binary", std::string("\x00\xff\x10", 3) + text, false},
      {"empty", "", false},
      {"only white space", " \n\t", false},
      {"unpadded", text.substr(0, 43), false},
      {"33 bytes", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", false},
      {"two keys", text + "\n" + text, false},
      {"huge", std::string(70000, 'A'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string key_path = tmp.File("node.key");
    tmp.WriteFile("node.key", c.content);
    // Widening to 0644 first means an accepted key shows the load narrowing the mode back to 0600.
    ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
    auto st = loadOrCreateState(tmp.path());
    if (c.ok) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(st->PrivateKey, *key);
      EXPECT_EQ(ModeOf(key_path), 0600u);
    } else {
      ASSERT_FALSE(st.ok());
      // The refusal names the key path and reads the same for every kind of bad content.
      EXPECT_EQ(st.error().message(),
                "invalid device key " + key_path + ": refusing to replace the existing identity");
    }
    EXPECT_EQ(ReadFile(key_path), c.content) << "the file is never rewritten";
  }
}

// A folder someone else can reach, or one that points elsewhere, would let them swap the key.
TEST(StateDir, SecuringTheFolderRefusesLinksAndForeignOwnersAndNarrowsOurOwn) {
  // Creates a real state folder first, so the later links and mode changes act on one that loads
  // cleanly.
  TempDir tmp;
  const std::string real = tmp.File("real");
  ASSERT_TRUE(loadOrCreateState(real).ok());

  // A link as the last component is refused however many trailing slashes follow it. The message
  // names the link without those slashes, so they are stripped before the check.
  const std::string link = tmp.File("link");
  fs::create_directory_symlink(real, link);
  for (const std::string& via : {link, link + "/", link + "//"}) {
    auto st = loadOrCreateState(via);
    ASSERT_FALSE(st.ok()) << via;
    EXPECT_EQ(st.error().message(), "secure state directory: " + link + " is a symbolic link");
  }

  // Links before the last component are the system's own business (a Mac's /var is one).
  const std::string parent_link = tmp.File("parent");
  fs::create_directory_symlink(tmp.path(), parent_link);
  EXPECT_TRUE(loadOrCreateState(parent_link + "/real").ok());

  // A folder we own that is too open is not refused; the next load narrows it back to 0700.
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  ASSERT_TRUE(loadOrCreateState(real).ok());
  EXPECT_EQ(ModeOf(real), 0700u);

  tmp.WriteFile("file", "x");
  // A regular file where the folder should be fails in the creation step, which is why the error
  // starts with mkdir and the path.
  auto not_dir = loadOrCreateState(tmp.File("file"));
  ASSERT_FALSE(not_dir.ok());
  EXPECT_THAT(not_dir.error().message(), StartsWith("mkdir " + tmp.File("file")));
}

TEST(StateDir, FolderOwnedByAnotherUserIsRefused) {
  // Handing a folder to a different uid needs root, so the test skips otherwise. Run as root, the
  // expected owner in the message is therefore 0.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir tmp;
  const std::string dir = tmp.File("state");
  ASSERT_TRUE(loadOrCreateState(dir).ok());
  // The folder gets both a foreign owner and a wider 0755 mode. The unchanged mode afterwards
  // shows that the ownership check runs before any narrowing.
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto st = loadOrCreateState(dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "secure state directory: " + dir + " is owned by uid 4242, not 0");
  EXPECT_EQ(ModeOf(dir), 0755u) << "a refused folder is left as it was";
}

// A name that exists but cannot be read would otherwise send the load round forever.
TEST(StateDir, DanglingKeyLinkEndsTheStartAfterThreeRounds) {
  TempDir tmp;
  const std::string key_path = tmp.File("node.key");
  // The name node.key exists as a link, but its target never does. Opening it therefore fails as
  // missing while creating it finds the name taken, and the load must bound these rounds.
  fs::create_symlink(tmp.File("gone"), key_path);
  // Runs on another thread so that wait_for can report a load still running after 20 seconds.
  auto done = std::async(std::launch::async, [&] { return loadOrCreateState(tmp.path()); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the load is still looping";
  auto st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "create device key " + key_path + ": still missing after 3 attempts");
  // The link stays and its target is never created, so a failed start writes nothing through the
  // link.
  EXPECT_TRUE(fs::is_symlink(key_path));
  EXPECT_FALSE(fs::exists(tmp.File("gone")));
}

// Each case writes the three text files with surrounding white space at 0644, plus an
// internet-fallback content or none at all. Values must come back trimmed and the three files
// narrowed to 0600. Fallback is on only for content that trims to lower-case true.
TEST(StateDir, OptionalFilesAreTrimmedAndSecuredAndFallbackIsExactlyTrue) {
  struct Case {
    std::optional<std::string> fallback;
    bool on;
  };
  // Case variants, extra letters, other truthy words and an empty file all read as off; only
  // trimming is forgiven.
  const Case cases[] = {
      {"true", true},  {"true\n", true},      {" \ttrue \r\n", true}, {"TRUE", false},
      {"True", false}, {"1", false},          {"yes", false},         {"false", false},
      {"", false},     {std::nullopt, false}, {"truee", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fallback.value_or("(missing)"));
    TempDir tmp;
    tmp.WriteFile("node.id", "  node-1\n");
    // The é is kept: trimming removes only the trailing newline, never non-space characters.
    tmp.WriteFile("session.token", "tok-\u00e9\n");
    // A leading U+3000 ideographic space shows that trimming covers Unicode white space, not only
    // ASCII.
    tmp.WriteFile("preferred-exit", "\u3000exit-tokyo \n");
    // nullopt leaves internet-fallback absent, which must load as false.
    if (c.fallback) tmp.WriteFile("internet-fallback", *c.fallback);
    for (const char* f : {"node.id", "session.token", "preferred-exit"}) {
      ASSERT_EQ(::chmod(tmp.File(f).c_str(), 0644), 0);
    }
    auto st = loadOrCreateState(tmp.path());
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->NodeID, "node-1");
    EXPECT_EQ(st->SessionToken, "tok-\u00e9");
    EXPECT_EQ(st->PreferredExit, "exit-tokyo") << "Unicode white space is trimmed";
    EXPECT_EQ(st->InternetFallback, c.on);
    for (const char* f : {"node.id", "session.token", "preferred-exit"}) {
      EXPECT_EQ(ModeOf(tmp.File(f)), 0600u) << f;
    }
  }
}

// Starts from a normal folder, then swaps session.token in turn for content at the size limit, one
// byte over it, a folder and a FIFO.
TEST(StateDir, HostileOptionalFilesFailTheStartNamingTheFile) {
  TempDir tmp;
  ASSERT_TRUE(loadOrCreateState(tmp.path()).ok());
  const std::string path = tmp.File("session.token");

  // Exactly kMaxStateFileSize bytes is accepted, so the limit is inclusive.
  tmp.WriteFile("session.token", std::string(kMaxStateFileSize, 'x'));
  auto at_limit = loadOrCreateState(tmp.path());
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  EXPECT_EQ(at_limit->SessionToken.size(), kMaxStateFileSize);

  // One byte more fails, and the message names the limit in bytes.
  tmp.WriteFile("session.token", std::string(kMaxStateFileSize + 1, 'x'));
  auto over = loadOrCreateState(tmp.path());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "read state file " + path + ": exceeds 65536 bytes");

  // Neither a folder nor a FIFO is read; the FIFO must not block the start.
  fs::remove(path);
  fs::create_directory(path);
  auto folder = loadOrCreateState(tmp.path());
  ASSERT_FALSE(folder.ok());
  // The path appears twice because StateFile::Open's "open <path>: not a regular file" is wrapped
  // with the read prefix.
  EXPECT_EQ(folder.error().message(),
            "read state file " + path + ": open " + path + ": not a regular file");
  fs::remove(path);
  // A FIFO with no writer would block a plain open, so the load runs under async with a 20-second
  // wait.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] { return loadOrCreateState(tmp.path()); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto fifo = done.get();
  ASSERT_FALSE(fifo.ok());
  EXPECT_THAT(fifo.error().message(), HasSubstr("not a regular file"));
}

TEST(StateDir, MissingOptionalFileReadsEmptyAndOthersFailWithThePath) {
  TempDir tmp;
  // A missing file is not an error; it reads as empty, which is how absent optional files load as
  // defaults.
  auto missing = readOptionalStateFile(tmp.File("absent"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");

  // Non-text bytes, including a NUL, are returned exactly as read, with no trimming or validation
  // at this level.
  tmp.WriteFile("x", std::string("\x00\x01\xff", 3));
  auto binary = readOptionalStateFile(tmp.File("x"));
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(*binary, std::string("\x00\x01\xff", 3)) << "returned as read, untrimmed";

  // An explicit limit of 2 against 3 bytes fails. The one extra byte the read takes is enough to
  // tell.
  auto bounded = readOptionalStateFile(tmp.File("x"), 2);
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().message(), "read state file " + tmp.File("x") + ": exceeds 2 bytes");
}

TEST(StateDir, SaveFunctionsWriteWhatTheNextStartReads) {
  TempDir tmp;
  // An initial load sets up the folder and key, so the saves write into a secured folder.
  ASSERT_TRUE(loadOrCreateState(tmp.path()).ok());
  ASSERT_TRUE(saveNodeID(tmp.path(), "n-42").ok());
  ASSERT_TRUE(saveSessionToken(tmp.path(), "secret-token").ok());
  // The value is trimmed before it is written, so "  exit-a\n" is stored as exit-a.
  ASSERT_TRUE(savePreferredExit(tmp.path(), "  exit-a\n").ok());
  ASSERT_TRUE(saveInternetFallback(tmp.path(), true).ok());
  EXPECT_EQ(ReadFile(tmp.File("preferred-exit")), "exit-a");
  // The fallback flag is stored as the bare word true or false, matching what the load accepts.
  EXPECT_EQ(ReadFile(tmp.File("internet-fallback")), "true");
  for (const char* f : {"node.id", "session.token", "preferred-exit", "internet-fallback"}) {
    EXPECT_EQ(ModeOf(tmp.File(f)), 0600u) << f;
  }

  // An empty token from the server keeps the stored one; an empty one never gets written.
  ASSERT_TRUE(saveSessionToken(tmp.path(), "").ok());
  EXPECT_EQ(ReadFile(tmp.File("session.token")), "secret-token");
  TempDir fresh;
  // The fresh folder was never loaded, so the empty token leaves no file behind at all.
  ASSERT_TRUE(saveSessionToken(fresh.path(), "").ok());
  EXPECT_FALSE(fs::exists(fresh.File("session.token")));

  ASSERT_TRUE(saveInternetFallback(tmp.path(), false).ok());
  EXPECT_EQ(ReadFile(tmp.File("internet-fallback")), "false");
  auto st = loadOrCreateState(tmp.path());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->NodeID, "n-42");
  EXPECT_EQ(st->SessionToken, "secret-token");
  EXPECT_EQ(st->PreferredExit, "exit-a");
  EXPECT_FALSE(st->InternetFallback);

  // Saving into a folder that does not exist fails rather than creating it.
  auto gone = saveNodeID(tmp.File("no/such/folder"), "n");
  EXPECT_FALSE(gone.ok());
}

// Returns true only when all three values trim to empty; any single non-blank value identifies the
// device. The blank case uses U+2003, so trimming here is Unicode-aware too.
TEST(StateDir, EnrollmentRequiredOnlyWhenNothingIdentifiesTheDevice) {
  struct Case {
    const char *id, *token, *auth;
    bool want;
  };
  const Case cases[] = {
      {"", "", "", true},     {" \n", "\t", "\u2003", true}, {"n1", "", "", false},
      {"", "tok", "", false}, {"", "", "auth", false},       {"n1", "tok", "auth", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enrollmentRequired(c.id, c.token, c.auth), c.want)
        << c.id << "|" << c.token << "|" << c.auth;
  }
}

// Each code is checked both bare and wrapped twice, so detection follows the wrapped cause rather
// than the outermost message. Matching is case-sensitive: Unauthorized does not count.
TEST(StateDir, EnrollmentInvalidatedByTheThreeRefusalsThroughAnyWrapping) {
  struct Case {
    std::string code;
    bool want;
  };
  const Case cases[] = {
      {"unauthorized", true},  {"session_required", true}, {"machine_identity_conflict", true},
      {"rate_limited", false}, {"Unauthorized", false},    {"", false},
  };
  for (const auto& c : cases) {
    // The status is 401 in every case, so only the code decides; rate_limited still returns false.
    const Error refusal = control::APIError{401, c.code, "no"}.ToError();
    const Error wrapped = Wrap(Wrap(refusal, "register"), "control session");
    EXPECT_EQ(enrollmentInvalidated(wrapped), c.want) << c.code;
    EXPECT_EQ(enrollmentInvalidated(refusal), c.want) << c.code;
  }
  EXPECT_FALSE(enrollmentInvalidated(Error::New("coord error unauthorized (401): no")))
      << "only a real refusal counts, not its text";
  // A default Error carries no failure and is never an invalidation.
  EXPECT_FALSE(enrollmentInvalidated(Error()));
}

}  // namespace
}  // namespace qv::daemon
