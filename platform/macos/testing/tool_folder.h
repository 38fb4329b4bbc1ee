// A tool folder for one test: the macOS tool paths as links to qv-macos, the stand-in in record
// mode, rules written into its script, and the calls read back from its log. A test that leaves
// refused calls behind fails when the folder goes away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::macos::testing {

struct Rule {
  std::vector<std::string> argv;  // the macOS path, then the arguments
  bool prefix = false;            // argv only has to begin the call
  std::string stdout_text{};
  std::string stderr_text{};
  int exit = 0;
  int times = 0;  // 0: answers every time
};

struct LoggedCall {
  std::vector<std::string> argv;  // the macOS path, then the arguments
  std::optional<std::string> input{};
  std::optional<int> rule{};  // the rule that answered
  int exit = 0;
  std::string refused{};                       // why the call was refused, if it was
  std::vector<std::vector<std::string>> ip{};  // translate mode: the ip commands it ran
};

class ToolFolder {
 public:
  ToolFolder();
  ~ToolFolder();
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;

  // The folder to give a ToolRunner.
  std::string root() const { return root_.string(); }
  // The path to run for a macOS tool path ("/sbin/route").
  std::string Tool(std::string_view mac_path) const;
  // A file of the stand-in's tool state (standin/state/NAME): network.json, resolv.conf, ...
  std::string StateFile(std::string_view name) const;

  // Appends rules to the script (first match wins, so earlier rules take precedence).
  void Add(Rule rule);
  void Reply(std::vector<std::string> argv, std::string stdout_text, int exit = 0,
             std::string stderr_text = "");
  // Writes the script as given, for tests of the stand-in's own checks.
  void WriteScript(const std::string& json_text) const;
  void SetMode(const std::string& mode) const;
  // The hardware UUID that ioreg reports when no rule answers it, exactly as given; nullopt: no
  // such property at all.
  void SetPlatformUUID(const std::optional<std::string>& uuid) const;

  std::vector<LoggedCall> Calls() const;
  // Just the argument lists of Calls(), as FakeRunner::argvs() gives them.
  std::vector<std::vector<std::string>> argvs() const;
  // Refused calls so far (their reasons), and forgets them so the folder does not fail the test.
  std::vector<std::string> TakeRefusals();
  // Forgets the calls so far; rules with times count afresh.
  void ClearLog() const;

 private:
  void WriteRules() const;

  std::filesystem::path root_;
  std::vector<Rule> rules_;
};

}  // namespace qv::macos::testing
