// The interface through which components run platform tools, so tests can replace the tools.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/proc/command.h"

namespace qv::proc {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Same contract as proc::Run. Callers may run several commands at once from different
  // threads.
  virtual Result<Output> Run(const Context& ctx, const Command& cmd) = 0;
};

// Runs real child processes.
class RealRunner final : public CommandRunner {
 public:
  Result<Output> Run(const Context& ctx, const Command& cmd) override;
};

// Runs platform tools named by their absolute paths ("/sbin/pfctl") from below a tool folder
// (the real root on a Mac, a folder of stand-ins in tests), each bounded by kToolTimeout unless
// the command sets a time-out of its own.
class ToolRunner final : public CommandRunner {
 public:
  ToolRunner(std::string root, CommandRunner& inner) : root_(std::move(root)), inner_(inner) {}
  Result<Output> Run(const Context& ctx, const Command& cmd) override;

 private:
  std::string root_;
  CommandRunner& inner_;
};

// A runner that starts nothing: it records every command and answers from a script.
class FakeRunner final : public CommandRunner {
 public:
  struct Call {
    std::vector<std::string> argv{};  // path, then the arguments
    std::optional<std::string> input{};
    Duration timeout{};
  };
  struct Reply {
    int exit_code = 0;
    std::string output{};
    // Standard error: appended to output for a command that merges it, dropped otherwise.
    std::string stderr_text{};
    Error error{};  // when set, returned instead of an output (a failed start, a time-out)
  };

  // Answers calls whose argv (path, then arguments) equals argv. Several replies for the same
  // argv are given in order; the last one keeps answering.
  void Script(std::vector<std::string> argv, Reply reply);
  // Answers calls for which match returns true, when no exact script fits; checked in the
  // order added.
  void ScriptIf(std::function<bool(const std::vector<std::string>& argv)> match, Reply reply);

  Result<Output> Run(const Context& ctx, const Command& cmd) override;

  // Every call so far, in order, including unexpected ones.
  std::vector<Call> calls() const;
  // Just the argument lists of calls(), for table comparisons.
  std::vector<std::vector<std::string>> argvs() const;
  void ClearCalls();

 private:
  struct Predicate {
    std::function<bool(const std::vector<std::string>&)> match;
    Reply reply;
  };
  mutable qv::Mutex mu_;
  std::map<std::vector<std::string>, std::deque<Reply>> exact_ QV_GUARDED_BY(mu_);
  std::vector<Predicate> predicates_ QV_GUARDED_BY(mu_);
  std::vector<Call> calls_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::proc
