/*
 * Runs LoadOrCreateDeviceKeys against real temporary directories. It covers a first start that
 * creates both seed files, a restart that reuses them, tolerant parsing with mode tightening, and
 * damaged files that fail and stay untouched. It also covers the ML-KEM-before-ML-DSA order, a
 * missing directory, and two forked processes racing on an empty directory. WriteText and ModeOf
 * set and read file modes directly, and directory entries are counted to show that nothing extra
 * is left behind.
 */
#include "internal/pqcrypto/device_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/encoding.h"
#include "test/support/seq.h"
#include "test/support/temp_dir.h"

namespace qv::pqcrypto {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// The ofstream is a temporary, so the text is flushed and the file closed before chmod applies the
// mode; ASSERT_EQ here returns only from this helper, not from the calling test.
void WriteText(const std::string& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const std::string& path) {
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so 0600 compares
  // exactly; a failed stat is reported and yields 0.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using testsupport::Seq;

TEST(DeviceKeys, FreshDirectoryGetsBothSeedFilesAndKeysMadeFromThem) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto keys = LoadOrCreateDeviceKeys(dir.path());
  ASSERT_TRUE(keys.ok()) << keys.error().message();

  const std::string kem_text = ReadFile(dir.File(kMLKEMSeedFile));
  const std::string dsa_text = ReadFile(dir.File(kMLDSASeedFile));
  // Padded standard base64 of 64 bytes is 22 four-character groups, or 88 characters, and of 32
  // bytes it is 11 groups, or 44. The exact sizes also show that no line end was written.
  EXPECT_EQ(kem_text.size(), 88u);
  EXPECT_EQ(dsa_text.size(), 44u);
  EXPECT_EQ(ModeOf(dir.File(kMLKEMSeedFile)), 0600u);
  EXPECT_EQ(ModeOf(dir.File(kMLDSASeedFile)), 0600u);

  // The files hold exactly the seeds the keys were made from (d || z, and ξ).
  auto kem_seed = Base64Decode(kem_text, Base64::kStd);
  auto dsa_seed = Base64Decode(dsa_text, Base64::kStd);
  ASSERT_TRUE(kem_seed.ok() && dsa_seed.ok());
  auto kem = pq::MlKem768KeyPairFromSeed(*kem_seed);
  auto dsa = pq::MlDsa65KeyPairFromSeed(*dsa_seed);
  ASSERT_TRUE(kem.ok() && dsa.ok());
  // Keys rebuilt from the decoded file text must equal the loaded public keys, which shows the
  // files hold the seeds themselves.
  EXPECT_EQ(keys->KEMPublicKey(), kem->ek);
  EXPECT_EQ(keys->MLDSAPublicKey(), dsa->pk);

  // Nothing else is left in the directory (no temporary files).
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST(DeviceKeys, RestartLoadsTheSameKeysAndLeavesTheFilesAlone) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto first = LoadOrCreateDeviceKeys(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string kem_text = ReadFile(dir.File(kMLKEMSeedFile));
  const std::string dsa_text = ReadFile(dir.File(kMLDSASeedFile));

  auto second = LoadOrCreateDeviceKeys(dir.path());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->KEMPublicKey(), first->KEMPublicKey());
  EXPECT_EQ(second->MLDSAPublicKey(), first->MLDSAPublicKey());
  EXPECT_EQ(ReadFile(dir.File(kMLKEMSeedFile)), kem_text);
  EXPECT_EQ(ReadFile(dir.File(kMLDSASeedFile)), dsa_text);

  // Another directory means other keys.
  TempDir other;
  ASSERT_TRUE(other.ok());
  auto third = LoadOrCreateDeviceKeys(other.path());
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->KEMPublicKey(), first->KEMPublicKey());
  EXPECT_NE(third->MLDSAPublicKey(), first->MLDSAPublicKey());
}

TEST(DeviceKeys, SeedFilesWithWhiteSpaceOrWideModeLoadAndAreTightened) {
  const Bytes kem_seed = Seq(64, 0);
  const Bytes dsa_seed = Seq(32, 100);
  auto want = DeviceKeys::FromSeeds(kem_seed, dsa_seed);
  ASSERT_TRUE(want.ok());

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Both files start with modes wider than 0600 and with surrounding white space (newline, tabs,
  // CR LF), which the loader trims before decoding.
  WriteText(dir.File(kMLKEMSeedFile), Base64Encode(kem_seed) + "\n", 0644);
  WriteText(dir.File(kMLDSASeedFile), "  \t" + Base64Encode(dsa_seed) + " \r\n", 0640);

  auto keys = LoadOrCreateDeviceKeys(dir.path());
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(keys->KEMPublicKey(), want->KEMPublicKey());
  EXPECT_EQ(keys->MLDSAPublicKey(), want->MLDSAPublicKey());
  EXPECT_EQ(ModeOf(dir.File(kMLKEMSeedFile)), 0600u);
  EXPECT_EQ(ModeOf(dir.File(kMLDSASeedFile)), 0600u);
  // Loading is not repairing: the text stays as it was found.
  EXPECT_EQ(ReadFile(dir.File(kMLKEMSeedFile)), Base64Encode(kem_seed) + "\n");
}

TEST(DeviceKeys, DamagedSeedFileIsAnErrorNamingItAndIsNeverReplaced) {
  struct Case {
    const char* name;
    std::string_view file;
    std::string text;
    const char* prefix;
  };
  // Each case fails inside the seed read. Seeds of 63, 65 and 31 bytes, and 64 where 32 is wanted,
  // decode but have the wrong length, and 60 of 88 characters decode to 45 bytes. Unpadded,
  // URL-alphabet and two-line text are not padded standard base64 once the outer space is trimmed.
  // The huge file is past the 4096-byte read limit before any trimming, though its trimmed text
  // would be valid.
  const Case cases[] = {
      {"ML-KEM truncated to 63 bytes", kMLKEMSeedFile, Base64Encode(Seq(63, 1)), "load ML-KEM key"},
      {"ML-KEM of 65 bytes", kMLKEMSeedFile, Base64Encode(Seq(65, 1)), "load ML-KEM key"},
      {"ML-KEM cut mid-text", kMLKEMSeedFile, Base64Encode(Seq(64, 1)).substr(0, 60),
       "load ML-KEM key"},
      {"ML-KEM empty", kMLKEMSeedFile, "", "load ML-KEM key"},
      {"ML-KEM without padding", kMLKEMSeedFile, Base64Encode(Seq(64, 1), Base64::kRawStd),
       "load ML-KEM key"},
      {"ML-KEM URL alphabet", kMLKEMSeedFile, std::string(86, '-') + "==", "load ML-KEM key"},
      {"ML-KEM two seeds on two lines", kMLKEMSeedFile,
       Base64Encode(Seq(64, 1)) + "\n" + Base64Encode(Seq(64, 2)), "load ML-KEM key"},
      {"ML-DSA truncated to 31 bytes", kMLDSASeedFile, Base64Encode(Seq(31, 1)), "load ML-DSA key"},
      {"ML-DSA holding an ML-KEM seed", kMLDSASeedFile, Base64Encode(Seq(64, 1)),
       "load ML-DSA key"},
      {"ML-DSA huge", kMLDSASeedFile, std::string(8192, ' ') + Base64Encode(Seq(32, 1)),
       "load ML-DSA key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.File(c.file);
    WriteText(path, c.text);
    auto keys = LoadOrCreateDeviceKeys(dir.path());
    ASSERT_FALSE(keys.ok());
    // Wrap joins prefix and cause with ": ", so the whole message is fixed; in the ML-DSA cases
    // the ML-KEM seed is created first and that step succeeds.
    EXPECT_EQ(keys.error().message(), std::string(c.prefix) + ": invalid key seed " + path);
    EXPECT_EQ(ReadFile(path), c.text);
    // A second start fails the same way: nothing was repaired behind the caller's back.
    auto again = LoadOrCreateDeviceKeys(dir.path());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), keys.error().message());
  }
}

TEST(DeviceKeys, MLKEMSeedIsHandledBeforeMLDSASeed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A directory where the ML-DSA seed belongs makes its read fail after the ML-KEM seed exists.
  ASSERT_EQ(::mkdir(dir.File(kMLDSASeedFile).c_str(), 0700), 0);
  auto keys = LoadOrCreateDeviceKeys(dir.path());
  ASSERT_FALSE(keys.ok());
  // rfind at position 0 is a prefix test: the message must start with the wrapped read error and
  // the path.
  EXPECT_EQ(keys.error().message().rfind("load ML-DSA key: read " + dir.File(kMLDSASeedFile), 0),
            0u)
      << keys.error().message();
  EXPECT_TRUE(keys.error().IsErrno(EISDIR));
  EXPECT_EQ(ReadFile(dir.File(kMLKEMSeedFile)).size(), 88u);

  // A damaged ML-KEM seed stops the load before the ML-DSA seed is created.
  TempDir second;
  ASSERT_TRUE(second.ok());
  // Text with inner spaces is not base64, so the ML-KEM load fails and LoadOrCreateDeviceKeys
  // returns before it touches the ML-DSA path.
  WriteText(second.File(kMLKEMSeedFile), "not a seed");
  ASSERT_FALSE(LoadOrCreateDeviceKeys(second.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(second.File(kMLDSASeedFile)));
}

TEST(DeviceKeys, MissingStateDirectoryIsAnErrorNotACreation) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string missing = dir.File("absent");
  // Opening a seed in a missing directory reports not found, so creation is tried and fails, and
  // nothing in the load creates the directory.
  auto keys = LoadOrCreateDeviceKeys(missing);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message().rfind("load ML-KEM key: ", 0), 0u) << keys.error().message();
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Two daemons starting at once on an empty directory must not end with different keys: whoever
// creates a seed file first wins, and the other uses that file.
TEST(DeviceKeys, ConcurrentFirstStartsEndWithOneSeedUsedByBoth) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    int results[2][2];
    pid_t pids[2];
    // The parent closes each child's result write end right after that fork, before the next one,
    // so only that child holds it and the parent's read ends when the child exits.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::pipe(results[i]), 0);
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        ::close(gate[1]);
        char c;
        // Both children start loading together once the parent closes the gate.
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        auto keys = LoadOrCreateDeviceKeys(dir.path());
        // The exit status stays 1 unless the keys loaded and every byte of both public keys
        // reached the pipe; _exit skips the test framework's teardown in the child.
        int status = 1;
        if (keys.ok()) {
          const auto kem = keys->KEMPublicKey();
          const auto dsa = keys->MLDSAPublicKey();
          Bytes out(kem.begin(), kem.end());
          out.insert(out.end(), dsa.begin(), dsa.end());
          size_t done = 0;
          // write may be partial, so the loop resumes from done until every byte is out or write
          // fails.
          while (done < out.size()) {
            const ssize_t n = ::write(results[i][1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          if (done == out.size()) status = 0;
        }
        ::_exit(status);
      }
      ::close(results[i][1]);
    }
    ::close(gate[0]);
    ::close(gate[1]);

    Bytes got[2];
    for (int i = 0; i < 2; ++i) {
      uint8_t buf[4096];
      ssize_t n;
      // Each pipe is drained to end of file before waitpid, so a child blocked on a full pipe
      // cannot stall the wait.
      while ((n = ::read(results[i][0], buf, sizeof buf)) > 0)
        got[i].insert(got[i].end(), buf, buf + n);
      ::close(results[i][0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
    }
    // Each result is the 1184-byte encapsulation key followed by the 1952-byte ML-DSA key, 3136
    // bytes in all; equal results mean both children ended with the same seeds.
    ASSERT_EQ(got[0].size(), pq::kMlKem768EncapsulationKeySize + pq::kMlDsa65PublicKeySize);
    EXPECT_EQ(got[0], got[1]) << "round " << round;

    // The directory holds just the two seeds, and they give the keys both children used.
    auto keys = LoadOrCreateDeviceKeys(dir.path());
    ASSERT_TRUE(keys.ok());
    const auto kem = keys->KEMPublicKey();
    // Only the ML-KEM part is compared, which is the first 1184 bytes the children sent.
    EXPECT_TRUE(std::equal(kem.begin(), kem.end(), got[0].begin()));
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      (void)e;
      ++entries;
    }
    // Two entries means the losing creation left neither a temporary file nor a second seed.
    EXPECT_EQ(entries, 2u);
  }
}

TEST(DeviceKeys, FromSeedsRefusesWrongLengths) {
  // Seeds of 64 and 32 bytes are accepted, and a 63-byte ML-KEM seed fails with the parse prefix;
  // the ML-DSA failure is passed through unwrapped, so only its failure is checked.
  EXPECT_TRUE(DeviceKeys::FromSeeds(Seq(64, 0), Seq(32, 0)).ok());
  auto kem = DeviceKeys::FromSeeds(Seq(63, 0), Seq(32, 0));
  ASSERT_FALSE(kem.ok());
  EXPECT_EQ(kem.error().message().rfind("parse ML-KEM key: ", 0), 0u);
  EXPECT_FALSE(DeviceKeys::FromSeeds(Seq(64, 0), Seq(33, 0)).ok());
}

}  // namespace
}  // namespace qv::pqcrypto
