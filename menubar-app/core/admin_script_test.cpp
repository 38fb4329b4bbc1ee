#include "menubar-app/core/admin_script.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test/support/temp_dir.h"

namespace qv::app {
namespace {

TEST(PkexecScriptRunner, MakesScriptsOnlyOfTheShellCommandFormWithOnePath) {
  struct Case {
    std::string source;
    bool made;
  };
  const std::vector<Case> cases = {
      {adminShellScript("/usr/local/quorvalen/bin/quorvalen-uninstall"), true},
      {adminShellScript("/x"), true},
      {adminShellScript("relative/tool"), false},
      {adminShellScript(""), false},
      {adminShellScript("/bin/rm -rf /"), false},
      {adminShellScript("/tool;reboot"), false},
      {adminShellScript("/tool$(id)"), false},
      {adminShellScript("/tool`id`"), false},
      {adminShellScript("/tool\\\" & do shell script \\\"/x"), false},
      {adminShellScript("/tool\n/other"), false},
      {"do shell script \"/x\"", false},
      {"do shell script \"/x\" with administrator privileges and more", false},
      {"display dialog \"/x\" with administrator privileges", false},
      {"", false},
  };
  PkexecScriptRunner runner("/bin/true");
  for (const Case& c : cases) {
    EXPECT_EQ(runner.create(c.source) != nullptr, c.made) << c.source;
  }
}

TEST(PkexecScriptRunner, ExecutionReportsHowTheCommandEnded) {
  testsupport::TempDir dir("qv-admin-script");
  struct Case {
    const char* name;
    std::string body;
    std::optional<AdminScriptError> error;
  };
  const std::vector<Case> cases = {
      {"clean end", "echo done", std::nullopt},
      {"silent failure", "exit 2", AdminScriptError{std::nullopt}},
      {"blank output", "printf '\\n  \\n\\t\\n'; exit 1", AdminScriptError{std::nullopt}},
      {"last lines kept", "printf 'one\\ntwo\\n\\nthree\\nfour  \\r\\nfive\\n\\n' >&2; exit 1",
       AdminScriptError{"two\nthree\nfour\nfive"}},
      {"one line without an end", "printf 'no' ; exit 1", AdminScriptError{"no"}},
      {"signal", "kill -9 $$", AdminScriptError{std::nullopt}},
  };
  const std::string launcher = dir.File("launcher");
  dir.WriteFile("launcher", "#!/bin/sh\nexec \"$@\"\n");
  ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  PkexecScriptRunner runner(launcher);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = dir.File(std::string("tool-") + std::to_string(&c - cases.data()));
    dir.WriteFile(tool.substr(dir.path().size() + 1), "#!/bin/sh\n" + c.body + "\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    auto script = runner.create(adminShellScript(tool));
    ASSERT_TRUE(script);
    EXPECT_EQ(script->execute(), c.error);
  }

  // A launcher that cannot run: an error that says so.
  PkexecScriptRunner missing(dir.File("no-such-launcher"));
  auto script = missing.create(adminShellScript("/bin/true"));
  ASSERT_TRUE(script);
  auto error = script->execute();
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->message);
  EXPECT_NE(error->message->find("no-such-launcher"), std::string::npos) << *error->message;
}

}  // namespace
}  // namespace qv::app
