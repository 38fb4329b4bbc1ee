#include "menubar-app/core/admin_script.h"

#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/context.h"
#include "platform/proc/command.h"

namespace qv::app {
namespace {

constexpr std::string_view kPrefix = "do shell script \"";
constexpr std::string_view kSuffix = "\" with administrator privileges";

// The last lines of text that hold more than blanks, joined by line ends.
std::string lastLines(std::string_view text, size_t count) {
  std::vector<std::string_view> kept;
  size_t end = text.size();
  while (end > 0 && kept.size() < count) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = TrimRight(text.substr(start, end - start), kSpaceTabCR);
    if (line.find_first_not_of(" \t") != std::string_view::npos) kept.push_back(line);
    end = start == 0 ? 0 : start - 1;
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

class PkexecScript final : public AdminScript {
 public:
  PkexecScript(std::string launcher, std::string command)
      : launcher_(std::move(launcher)), command_(std::move(command)) {}

  std::optional<AdminScriptError> execute() override {
    proc::Command cmd;
    cmd.path = launcher_;
    cmd.args = {command_};
    cmd.check_exit = false;
    auto out = proc::Run(Background(), cmd);
    if (!out.ok()) return AdminScriptError{out.error().message()};
    if (out->exit_code == 0 && out->term_signal == 0) return std::nullopt;
    std::string message = lastLines(out->output, PkexecScriptRunner::kMessageLines);
    if (message.empty()) return AdminScriptError{std::nullopt};
    return AdminScriptError{std::move(message)};
  }

 private:
  const std::string launcher_;
  const std::string command_;
};

}  // namespace

std::string adminShellScript(const std::string& command) {
  std::string s(kPrefix);
  s += command;
  s += kSuffix;
  return s;
}

std::unique_ptr<AdminScript> PkexecScriptRunner::create(const std::string& source) {
  std::string_view s(source);
  if (!s.starts_with(kPrefix) || !s.ends_with(kSuffix)) return nullptr;
  s.remove_prefix(kPrefix.size());
  s.remove_suffix(kSuffix.size());
  // One absolute path, run as it is: nothing a shell would read differently.
  if (s.empty() || s.front() != '/' ||
      s.find_first_of(" \t\n\"'\\$`;&|<>()*?[]{}~#!") != std::string_view::npos) {
    return nullptr;
  }
  return std::make_unique<PkexecScript>(launcher_, std::string(s));
}

}  // namespace qv::app
