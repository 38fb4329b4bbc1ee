#include "platform/macos/ip.h"

#include "platform/proc/command.h"

namespace qv::macos {

// ip answers in milliseconds; a hung one must not hang the caller's tool call for long.
constexpr auto kIpLimit = std::chrono::seconds(10);

namespace {

const IpRun& RunRecorded(Translation& t, const char* path, std::vector<std::string> args,
                         std::optional<std::string> input) {
  proc::Command cmd{.path = path, .args = args, .input = std::move(input), .timeout = kIpLimit};
  cmd.check_exit = false;
  IpRun run{std::move(args), path, 0, ""};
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

}  // namespace

const IpRun& RunIp(Translation& t, std::vector<std::string> args) {
  return RunRecorded(t, kIpPath, std::move(args), std::nullopt);
}

const IpRun& RecordNetlink(Translation& t, std::vector<std::string> args, int exit,
                           std::string output) {
  t.ip.push_back(IpRun{std::move(args), kRtnetlinkPath, exit, std::move(output)});
  return t.ip.back();
}

const IpRun& RunNft(Translation& t, const std::string& text) {
  return RunRecorded(t, kNftPath, {"-f", "-"}, text);
}

Translation TranslateRecordOnly(const ToolCall&) { return Translation{}; }

}  // namespace qv::macos
