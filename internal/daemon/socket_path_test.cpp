// The shared socket-path rule, over a scripted environment and file check and over the real ones.
#include "internal/daemon/socket_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

TEST(SocketPath, DefaultFollowsEnvironmentThenJobFileThenRuntimeDir) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* name;
    Env env;
    bool job_file;
    const char* want;
  } cases[] = {
      {"override wins over everything",
       {{"QUORVALEN_SOCKET", "rel//x/../s.sock"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       true,
       "rel//x/../s.sock"},
      {"empty override is absent", {{"QUORVALEN_SOCKET", ""}}, false, "/tmp/quorvalend.sock"},
      {"installed job file", {{"XDG_RUNTIME_DIR", "/run/user/1"}}, true, "/var/run/quorvalen.sock"},
      {"runtime dir first",
       {{"XDG_RUNTIME_DIR", "/run/user/1"}, {"TMPDIR", "/t"}},
       false,
       "/run/user/1/quorvalend.sock"},
      {"empty runtime dir falls through",
       {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "/var/tmp/"}},
       false,
       "/var/tmp/quorvalend.sock"},
      {"cleaned",
       {{"TMPDIR", "/var//folders/./ab/../T///"}},
       false,
       "/var/folders/T/quorvalend.sock"},
      {"relative dir kept relative", {{"TMPDIR", "./tmp/"}}, false, "tmp/quorvalend.sock"},
      {"nothing set", {}, false, "/tmp/quorvalend.sock"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> asked;
    const std::string got = DefaultSocketPath(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        [&](const std::string& path) {
          asked = path;
          return c.job_file;
        });
    EXPECT_EQ(got, c.want) << c.name;
    if (asked) {
      EXPECT_EQ(*asked, kLaunchdJobPath) << c.name;
    }
  }
}

TEST(SocketPath, CleanPath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/a/b/../../..", "/"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"../../a/b/..", "../../a"},
      {"./", "."},
      {"a/..", "."},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in=" << c.in;
}

TEST(SocketPath, ValidateRefusesPathsThatDoNotFitASocketAddress) {
  EXPECT_TRUE(ValidateSocketPath(std::string(103, 'a')).ok());
  const std::string long_path = "/" + std::string(103, 'b');
  const Error err = ValidateSocketPath(long_path);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "socket path too long (104 >= 104 bytes): " + long_path +
                               " — set a shorter -socket or $QUORVALEN_SOCKET");
}

TEST(SocketPath, ProcessEnvironment) {
  // The real variant reads the process environment; the job file is absent on this machine.
  testsupport::TempDir dir("qv-sockpath");
  ASSERT_TRUE(dir.ok());
  const char* saved = getenv("QUORVALEN_SOCKET");
  const std::string restore = saved != nullptr ? saved : "";
  ASSERT_EQ(setenv("QUORVALEN_SOCKET", dir.File("s.sock").c_str(), 1), 0);
  EXPECT_EQ(DefaultSocketPath(), dir.File("s.sock"));
  if (saved != nullptr) {
    setenv("QUORVALEN_SOCKET", restore.c_str(), 1);
  } else {
    unsetenv("QUORVALEN_SOCKET");
  }
}

}  // namespace
}  // namespace qv::daemon
