#include "platform/macos/ip.h"

#include "platform/proc/command.h"

namespace qv::macos {

// ip answers in milliseconds; a hung one must not hang the caller's tool call for long.
constexpr auto kIpLimit = std::chrono::seconds(10);

const IpRun& RunIp(Translation& t, std::vector<std::string> args) {
  proc::Command cmd{.path = kIpPath, .args = args, .timeout = kIpLimit};
  cmd.check_exit = false;
  IpRun run{std::move(args), 0, ""};
  auto out = proc::Run(Background(), cmd);
  if (!out.ok()) {
    run.exit = -1;
    run.output = out.error().message();
  } else {
    run.exit =
        out->exit_code != 0 || out->term_signal != 0 ? (out->exit_code ? out->exit_code : -1) : 0;
    run.output = out->output;
  }
  t.ip.push_back(std::move(run));
  return t.ip.back();
}

}  // namespace qv::macos
