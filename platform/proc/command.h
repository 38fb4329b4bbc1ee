// Child processes run by absolute path with an argument list (never through a shell), with
// optional standard input, combined output, a time-out and cancellation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace qv::proc {

// Output kept from a child unless the command says otherwise; the rest is read and dropped so
// the child never blocks on a full pipe.
inline constexpr size_t kDefaultMaxOutput = 4 << 20;

struct Command {
  // Absolute path of the program; PATH is never searched.
  std::string path{};
  // Arguments after the program name, passed as they are.
  std::vector<std::string> args{};
  // Written to the child's standard input, which is then closed; unset: /dev/null.
  std::optional<std::string> input{};
  // Kills the child when it runs longer; zero: only ctx bounds it.
  Duration timeout{};
  // The whole environment as NAME=value entries; unset: the child inherits ours.
  std::optional<std::vector<std::string>> env{};
  size_t max_output = kDefaultMaxOutput;
  // When true (the default), a non-zero exit is an error carrying the output; when false it
  // is returned as an Output with its exit code.
  bool check_exit = true;
  // When true (the default), standard error is merged into the output; when false it goes to
  // /dev/null and the output holds standard output alone.
  bool merge_stderr = true;
};

struct Output {
  int exit_code = 0;       // the exit status, or -1 when a signal ended the child
  int term_signal = 0;     // the signal that ended the child, if one did
  std::string output{};    // standard output and (unless dropped) standard error, interleaved
  bool truncated = false;  // more than max_output bytes were written
  // The child closed its standard input before taking all of Command::input.
  bool input_unread = false;
};

// "path arg1 arg2", the form used in error texts.
std::string Describe(const Command& cmd);

// The error for a child that ended unsuccessfully: "<cmd>: exit status 1: <output>" (or
// "signal: killed"), with the output trimmed of trailing whitespace.
Error ExitError(const Command& cmd, const Output& out);

// How a child ended, for callers that run with check_exit off and judge the status themselves:
// ok for exit status 0, else "exit status N" or "signal: N".
Error StatusError(const Output& out);

// Runs the command and waits for it. The child gets its own process group; when ctx ends or
// the time-out passes the whole group is killed with SIGKILL and the error carries the output
// gathered so far. The child is always reaped before Run returns.
Result<Output> Run(const Context& ctx, const Command& cmd);

// The bound on every run of a platform tool that does not set its own time-out.
inline constexpr Duration kToolTimeout = 30s;

// Joins a tool's absolute path below the tool folder root ("" or "/" leave it unchanged), so
// "/sbin/pfctl" under "/tmp/x" is "/tmp/x/sbin/pfctl".
std::string ToolPath(std::string_view root, std::string_view tool);

}  // namespace qv::proc
