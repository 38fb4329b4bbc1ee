#include "platform/proc/runner.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::proc {
namespace {

using ::testing::ElementsAre;
using V = std::vector<std::string>;

TEST(FakeRunner, RecordsCallsAndReplaysScriptsInOrder) {
  FakeRunner fake;
  // Three replies are queued for one argv. The calls get "first", then the failing exit, then
  // "third" for every later call.
  fake.Script({"/sbin/pfctl", "-f", "-"}, {.output = "first"});
  fake.Script({"/sbin/pfctl", "-f", "-"}, {.exit_code = 1, .output = "syntax error\n"});
  fake.Script({"/sbin/pfctl", "-f", "-"}, {.output = "third"});
  CommandRunner& runner = fake;

  Command load{.path = "/sbin/pfctl", .args = {"-f", "-"}, .input = std::string("pass all\n")};
  auto a = runner.Run(Background(), load);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->output, "first");
  auto b = runner.Run(Background(), load);
  ASSERT_FALSE(b.ok());
  // check_exit is on by default, so exit status 1 becomes an error whose message ends with the
  // output minus its trailing newline.
  EXPECT_EQ(b.error().message(), "/sbin/pfctl -f -: exit status 1: syntax error");
  for (int i = 0; i < 2; ++i) {  // the last reply keeps answering
    auto c = runner.Run(Background(), load);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->output, "third");
  }
  auto calls = fake.calls();
  // Four runs were made, and the text given as input is recorded along with argv.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].argv, (V{"/sbin/pfctl", "-f", "-"}));
  ASSERT_TRUE(calls[0].input.has_value());
  EXPECT_EQ(*calls[0].input, "pass all\n");
}

TEST(FakeRunner, UnexpectedCommandsFailAndAreRecorded) {
  FakeRunner fake;
  fake.Script({"/sbin/route", "-n", "get", "default"}, {.output = "gateway: 10.0.0.1"});
  // Only the last argument differs from the script, which is enough to miss the exact match; the
  // miss is still logged.
  auto r = fake.Run(Background(), Command{.path = "/sbin/route", .args = {"-n", "get", "1.1.1.1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "proc: fake runner: unexpected command: /sbin/route -n get 1.1.1.1");
  EXPECT_THAT(fake.argvs(), ElementsAre(V{"/sbin/route", "-n", "get", "1.1.1.1"}));
  fake.ClearCalls();
  EXPECT_TRUE(fake.calls().empty());
}

TEST(FakeRunner, PredicatesErrorsAndUncheckedExits) {
  FakeRunner fake;
  fake.Script({"/usr/sbin/scutil", "--dns"}, {.error = Error::New("start failed")});
  // Matches any command whose first argument is -s, whatever its path.
  fake.ScriptIf([](const V& argv) { return argv.size() > 1 && argv[1] == "-s"; },
                {.exit_code = 2, .output = "disabled"});

  auto e = fake.Run(Background(), Command{.path = "/usr/sbin/scutil", .args = {"--dns"}});
  ASSERT_FALSE(e.ok());
  // A scripted error comes back as it is, without the command's description in front.
  EXPECT_EQ(e.error().message(), "start failed");

  Command info{.path = "/sbin/pfctl", .args = {"-s", "info"}, .check_exit = false};
  // There is no exact script for this pfctl call, so the predicate answers. With check_exit off,
  // exit code 2 comes back as a normal output.
  auto out = fake.Run(Background(), info);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, 2);
  EXPECT_EQ(out->output, "disabled");

  // Standard error joins the output only for a command that merges it.
  fake.Script({"/sbin/route", "-n", "get", "1.1.1.1"},
              {.exit_code = 1, .output = "out\n", .stderr_text = "err\n"});
  // merge_stderr is not set here, yet standard error is appended, so merging is on by default.
  Command get{.path = "/sbin/route", .args = {"-n", "get", "1.1.1.1"}, .check_exit = false};
  out = fake.Run(Background(), get);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->output, "out\nerr\n");
  get.merge_stderr = false;
  out = fake.Run(Background(), get);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->output, "out\n");
  get.check_exit = true;
  auto failed = fake.Run(Background(), get);
  ASSERT_FALSE(failed.ok());
  // With merging off, the exit error quotes only the standard output.
  EXPECT_EQ(failed.error().message(), "/sbin/route -n get 1.1.1.1: exit status 1: out");

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // info would match the predicate, but a canceled context takes precedence over any reply.
  auto c = fake.Run(ctx, info);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().IsCanceled());
}

TEST(ToolRunner, MapsToolsBelowTheFolderAndBoundsThem) {
  FakeRunner fake;
  // The scripts use the mapped paths: the root joined with the tool's absolute path.
  fake.Script({"/tmp/stand-ins/sbin/pfctl", "-e"}, {.output = "enabled"});
  fake.Script({"/tmp/stand-ins/usr/sbin/scutil", "--dns"}, {.output = "dns"});
  ToolRunner tools("/tmp/stand-ins", fake);
  auto a = tools.Run(Background(), Command{.path = "/sbin/pfctl", .args = {"-e"}});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->output, "enabled");
  auto b = tools.Run(Background(),
                     Command{.path = "/usr/sbin/scutil", .args = {"--dns"}, .timeout = 5s});
  ASSERT_TRUE(b.ok()) << b.error().message();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The first command had no time-out of its own and got kToolTimeout; the second kept its 5s.
  EXPECT_EQ(calls[0].timeout, Duration(kToolTimeout));
  EXPECT_EQ(calls[1].timeout, Duration(5s));

  // On a Mac the folder is the root and paths stay as they are.
  FakeRunner mac;
  mac.Script({"/sbin/pfctl", "-e"}, {});
  // An empty root leaves /sbin/pfctl unchanged, which the exact script for that path confirms.
  ToolRunner real_root("", mac);
  EXPECT_TRUE(real_root.Run(Background(), Command{.path = "/sbin/pfctl", .args = {"-e"}}).ok());
}

TEST(ToolRunner, RunsRealStandInsFromTheFolder) {
  // A stand-in script under <root>/usr/sbin is what runs, not anything of the host's.
  std::string tmpl = "/tmp/proc_tools.XXXXXX";
  // mkdtemp fills in the X characters of tmpl in place and returns the new folder's path.
  std::string root = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(root + "/usr/sbin");
  std::string tool = root + "/usr/sbin/qv-stand-in";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\necho \"stand-in $*\"\n";
  }
  // owner_all gives the owner execute permission, so the script can be started directly.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  RealRunner real;
  ToolRunner tools(root, real);
  auto out =
      tools.Run(Background(), Command{.path = "/usr/sbin/qv-stand-in", .args = {"-s", "info"}});
  // The folder is removed before the assertions, so a failure does not leave it behind.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->output, "stand-in -s info\n");
}

TEST(RealRunner, RunsThroughTheInterface) {
  RealRunner real;
  CommandRunner& runner = real;
  auto out = runner.Run(Background(), Command{.path = "/bin/echo", .args = {"hi there"}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->output, "hi there\n");
}

}  // namespace
}  // namespace qv::proc
