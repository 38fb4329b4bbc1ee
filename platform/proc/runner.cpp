/*
 * Three CommandRunner implementations live here. RealRunner hands each command to proc::Run.
 * ToolRunner moves the tool path below its root and fills in a default time-out, then passes the
 * command to another runner. FakeRunner starts nothing: it answers from replies scripted by exact
 * argv or by predicate and records each call. FakeRunner's scripts and call log share one mutex,
 * so scripting, running and inspecting may happen on different threads.
 */
#include "platform/proc/runner.h"

#include "platform/base/bytes.h"

namespace qv::proc {

Result<Output> RealRunner::Run(const Context& ctx, const Command& cmd) {
  return proc::Run(ctx, cmd);
}

Result<Output> ToolRunner::Run(const Context& ctx, const Command& cmd) {
  Command mapped = cmd;
  mapped.path = ToolPath(root_, cmd.path);
  // A zero or negative time-out counts as unset and becomes kToolTimeout. A positive one, such as
  // 5s, passes through unchanged.
  if (mapped.timeout <= Duration::zero()) mapped.timeout = kToolTimeout;
  return inner_.Run(ctx, mapped);
}

void FakeRunner::Script(std::vector<std::string> argv, Reply reply) {
  qv::MutexLock lock(mu_);
  exact_[std::move(argv)].push_back(std::move(reply));
}

void FakeRunner::ScriptIf(std::function<bool(const std::vector<std::string>&)> match, Reply reply) {
  qv::MutexLock lock(mu_);
  predicates_.push_back(Predicate{std::move(match), std::move(reply)});
}

Result<Output> FakeRunner::Run(const Context& ctx, const Command& cmd) {
  std::vector<std::string> argv;
  argv.reserve(cmd.args.size() + 1);
  argv.push_back(cmd.path);
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());

  std::optional<Reply> reply;
  {
    qv::MutexLock lock(mu_);
    calls_.push_back(Call{argv, cmd.input, cmd.timeout});
    if (auto it = exact_.find(argv); it != exact_.end() && !it->second.empty()) {
      reply = it->second.front();
      // Only pops while more than one reply remains, so replies A, B answer the calls as A, B, B,
      // B.
      if (it->second.size() > 1) it->second.pop_front();
    } else {
      for (const auto& p : predicates_) {
        if (p.match(argv)) {
          reply = p.reply;
          break;
        }
      }
    }
  }
  // The call was logged above, before this check, so a canceled run still shows in calls().
  if (ctx.Done()) return Wrap(ctx.Err(), Describe(cmd));
  if (!reply) return Error::New(StrCat("proc: fake runner: unexpected command: ", Describe(cmd)));
  if (!reply->error.ok()) return reply->error;
  Output out;
  out.exit_code = reply->exit_code;
  out.output = reply->output;
  if (cmd.merge_stderr) out.output += reply->stderr_text;
  if (cmd.check_exit && out.exit_code != 0) return ExitError(cmd, out);
  return out;
}

std::vector<FakeRunner::Call> FakeRunner::calls() const {
  qv::MutexLock lock(mu_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeRunner::argvs() const {
  qv::MutexLock lock(mu_);
  std::vector<std::vector<std::string>> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.argv);
  return out;
}

void FakeRunner::ClearCalls() {
  qv::MutexLock lock(mu_);
  calls_.clear();
}

}  // namespace qv::proc
