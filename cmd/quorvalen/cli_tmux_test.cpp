// The command-line client in a real terminal: a detached tmux pane runs it against a fake local
// API, and what the pane shows is read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorvalen/fake_local_api.h"
#include "platform/base/context.h"
#include "platform/base/quote.h"
#include "platform/proc/command.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::cli {
namespace {

using testing::FakeAPI;
using testing::Reply;

// A tmux server of the test's own, on its own socket, ended with the test. kill-server returns
// before the server is gone, so no later test may reuse the socket's name: its session could
// land in the dying server.
class Tmux {
 public:
  explicit Tmux(std::string tmux, const std::string& config)
      : tmux_(std::move(tmux)),
        config_(config),
        socket_name_("qv-cli-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {}
  ~Tmux() { Cmd({"kill-server"}); }

  // Runs a tmux command against this server; its output, or "" after a failure (recorded).
  std::string Cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socket_name_, "-f", config_});
    proc::Command c{
        .path = tmux_, .args = args, .timeout = 10s, .check_exit = false, .merge_stderr = false};
    auto out = proc::Run(Background(), c);
    if (!out.ok()) {
      ADD_FAILURE() << out.error().message();
      return "";
    }
    return out->output;
  }

  // Starts command in a detached 120x40 pane and waits (bounded) until it has ended. The pane
  // is kept open afterwards by a reader that waits for the server's end, since a pane whose
  // command is gone may lose what it showed.
  void RunInPane(const std::string& session, const std::string& command) {
    const std::string channel = session + "-done";
    Cmd({"new-session", "-d", "-s", session, "-x", "120", "-y", "40",
         command + "; '" + tmux_ + "' wait-for -S " + channel + "; exec cat"});
    Cmd({"wait-for", channel});
  }
  std::string Screen(const std::string& session) {
    return Cmd({"capture-pane", "-p", "-t", session});
  }
  std::string Title(const std::string& session) {
    return Cmd({"display", "-p", "-t", session, "#{pane_title}"});
  }

 private:
  std::string tmux_;
  std::string config_;
  std::string socket_name_;
  static inline int count_ = 0;
};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find('\n', start)) != std::string::npos; start = at + 1) {
    out.push_back(s.substr(start, at - start));
  }
  return out;
}

class CLITmux : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_path_ = testsupport::SystemTool("tmux");
    if (tmux_path_.empty()) GTEST_SKIP() << "tmux is not installed (scripts/bootstrap adds it)";
    dir_.WriteFile("tmux.conf", "set -g history-limit 100\n");
    tmux_ = std::make_unique<Tmux>(tmux_path_, dir_.File("tmux.conf"));
  }
  std::string RunCLIInPane(const std::string& session, const std::string& args) {
    tmux_->RunInPane(session, "QUORVALEN_SOCKET='" + api_.socket() + "' QUORVALEN_LANG=en '" +
                                  std::string(QV_QUORVALEN_PATH) + "' " + args);
    return tmux_->Screen(session);
  }

  testsupport::TempDir dir_{"qv-cli-tmux"};
  FakeAPI api_;
  std::string tmux_path_;
  std::unique_ptr<Tmux> tmux_;
};

TEST_F(CLITmux, TheEnglishTableLinesUp) {
  api_.Set("/localapi/status",
           Reply{.body = R"({"state":"Running","coordURL":"https://c.test","netmapVersion":3,)"
                         R"("self":{"name":"mac","meshIP":"100.64.0.1","keyShort":"k1"},)"
                         R"("peers":[{"name":"fra-exit","meshIP":"100.64.0.10","keyShort":"aa",)"
                         R"("role":"exit","online":true,"pathType":"direct"},)"
                         R"({"name":"n","meshIP":"100.64.0.123","keyShort":"bbbbbbbb",)"
                         R"("role":"member","online":false,"pathType":"relay"}],"dns":"system"})"});
  const std::vector<std::string> lines = Lines(RunCLIInPane("table", "status"));
  auto header = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("MESH IP"); });
  ASSERT_NE(header, lines.end());
  ASSERT_GE(lines.end() - header, 3);
  const std::string& a = header[1];
  const std::string& b = header[2];
  EXPECT_TRUE(a.starts_with("100.64.0.10 ")) << a;
  EXPECT_TRUE(b.starts_with("100.64.0.123 ")) << b;
  // Every column starts at the same screen position on each line.
  for (const auto& [title, in_a, in_b] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"NAME", "fra-exit", "n "},
                                                                      {"ROLE", "exit", "member"},
                                                                      {"PATH", "direct", "relay"},
                                                                      {"ONLINE", "yes", "no"},
                                                                      {"KEY", "aa", "bbbbbbbb"}}) {
    const size_t col = header->find(title);
    ASSERT_NE(col, std::string::npos) << title;
    EXPECT_EQ(a.compare(col, in_a.size(), in_a), 0) << title << "\n" << *header << "\n" << a;
    EXPECT_EQ(b.compare(col, in_b.size(), in_b), 0) << title << "\n" << *header << "\n" << b;
  }
}

TEST_F(CLITmux, APeerNameCannotSetTheTitleOrClearTheScreen) {
  const std::string evil = "\\u001b]2;pwned\\u0007\\u001b[2J";
  api_.Set("/localapi/status",
           Reply{.body = R"({"state":"Running","coordURL":"https://c.test","netmapVersion":3,)"
                         R"("peers":[{"name":")" +
                         evil +
                         R"(","meshIP":"100.64.0.10",)"
                         R"("keyShort":"aa","role":"exit","online":true,"pathType":"direct"}]})"});

  // The check can fail: the same bytes written raw do set the title and clear the screen.
  tmux_->RunInPane("control", "printf 'before\\n\\033]2;pwned\\007\\033[2Jafter\\n'");
  ASSERT_EQ(tmux_->Title("control"), "pwned\n");
  ASSERT_EQ(tmux_->Screen("control").find("before"), std::string::npos);

  const std::string screen = RunCLIInPane("evil", "status");
  EXPECT_NE(tmux_->Title("evil"), "pwned\n");
  EXPECT_NE(screen.find("State:   Running"), std::string::npos) << Quote(screen);
  EXPECT_NE(screen.find("]2;pwned"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[2J"), std::string::npos) << screen;
}

}  // namespace
}  // namespace qv::cli
