// Scripts that run a command with administrator rights, in the shape of the system's scripting
// service: a script is made from its source text (which may fail) and then executed, returning
// error information when the command did not finish cleanly. Execution blocks until the command
// has ended or the administrator prompt was refused.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qv::app {

struct AdminScriptError {
  // The error's message entry when the error carries one as text.
  std::optional<std::string> message;
  bool operator==(const AdminScriptError&) const = default;
};

class AdminScript {
 public:
  virtual ~AdminScript() = default;
  // None when the command ran to a clean end.
  virtual std::optional<AdminScriptError> execute() = 0;
};

class AdminScriptRunner {
 public:
  virtual ~AdminScriptRunner() = default;
  // None when no script can be made from source.
  virtual std::unique_ptr<AdminScript> create(const std::string& source) = 0;
};

// The one form of script the app writes: a shell command run with administrator rights.
std::string adminShellScript(const std::string& command);

// Runs the command of an adminShellScript source through pkexec (polkit), by its path and with
// no shell: a source of any other form, or a command that is not one absolute path, makes no
// script. A command that ends with a non-zero status or a signal gives its last lines of output
// (pkexec's own, when the prompt was dismissed) as the error's message.
class PkexecScriptRunner final : public AdminScriptRunner {
 public:
  static constexpr const char* kPkexec = "/usr/bin/pkexec";
  // How many of the command's last non-empty output lines an error keeps.
  static constexpr size_t kMessageLines = 4;

  explicit PkexecScriptRunner(std::string launcher = kPkexec) : launcher_(std::move(launcher)) {}
  std::unique_ptr<AdminScript> create(const std::string& source) override;

 private:
  const std::string launcher_;
};

}  // namespace qv::app
