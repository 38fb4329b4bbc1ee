/*
 * Makes a macOS host an exit node through the caller's CommandRunner. Enable turns on IPv4
 * forwarding with sysctl, reads the default route's interface from route, checks that name, then
 * turns pf on and loads the natRules text through pfctl on standard input. Each tool runs via Run
 * with exit checking off, so a failure carries the exit status and the tool's trimmed output in
 * one message. Disable only logs.
 */
#include "internal/exitstack/nat.h"

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"
#include "platform/base/quote.h"

namespace qv::exitstack {
namespace {

std::string_view BareName(std::string_view path) {
  // "/sbin/pfctl" gives "pfctl"; a path without a slash comes back whole.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Bracketed(const std::vector<std::string>& args) {
  std::string s = "[";
  // {"-f", "-"} gives "[-f -]"; no arguments give "[]".
  for (size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
  return s + "]";
}

struct Ran {
  Error err;  // "exit status N", or the runner's own error
  std::string output;
};

Ran Run(proc::CommandRunner& tools, std::string_view program, const std::vector<std::string>& args,
        std::optional<std::string> input) {
  proc::Command cmd{.path = std::string(program), .args = args, .input = std::move(input)};
  // With exit checking off, StatusError below reads the exit status, so a failing tool still hands
  // back its output for the message.
  cmd.check_exit = false;
  auto out = tools.Run(Background(), cmd);
  if (!out.ok()) return {out.error(), {}};
  return {proc::StatusError(*out), std::move(out->output)};
}

}  // namespace

std::string natRules(std::string_view uplink, std::string_view meshCIDR) {
  return StrCat("scrub-anchor \"com.apple/*\"\n", "nat on ", uplink, " inet from ", meshCIDR,
                " to any -> (", uplink, ")\n", "nat-anchor \"com.apple/*\"\n",
                "rdr-anchor \"com.apple/*\"\n", "dummynet-anchor \"com.apple/*\"\n",
                "anchor \"com.apple/*\"\n",
                "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n");
}

// A null logger falls back to standard error.
darwinNAT::darwinNAT(std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools)
    : log_(logger ? std::move(logger) : log::Logger::Stderr()), tools_(tools) {}

void darwinNAT::Disable() {
  log_->Debug("exit NAT: Disable is a no-op on macOS (rule persists to avoid a pf reload race)");
}

Error darwinNAT::sh(std::string_view program, const std::vector<std::string>& args) {
  Ran r = Run(tools_, program, args, std::nullopt);
  if (r.err.ok()) return Error();
  // For example "sysctl [-w net.inet.ip.forwarding=1]: exit status 1: " followed by the tool's
  // trimmed output.
  return Error::New(StrCat(BareName(program), " ", Bracketed(args), ": ", r.err.message(), ": ",
                           Trim(r.output, kSpaceTabCRLF)));
}

Error darwinNAT::shStdin(const std::string& input, std::string_view program,
                         const std::vector<std::string>& args) {
  Ran r = Run(tools_, program, args, input);
  if (r.err.ok()) return Error();
  return Error::New(StrCat(BareName(program), " ", Bracketed(args), ": ", r.err.message(), ": ",
                           Trim(r.output, kSpaceTabCRLF)));
}

Result<std::string> darwinNAT::defaultUplink() {
  Ran r = Run(tools_, kRoutePath, {"-n", "get", "default"}, std::nullopt);
  if (!r.err.ok()) {
    return Error::New(
        StrCat("route get default: ", r.err.message(), ": ", Trim(r.output, kSpaceTabCRLF)));
  }
  std::string_view text = r.output;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl), kSpaceTabCRLF);
    // With no newline left, this line is the last and the loop ends after it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("interface:")) {
      // A line "  interface: en0" gives "en0"; only the first such line counts.
      return std::string(Trim(line.substr(std::string_view("interface:").size()), kSpaceTabCRLF));
    }
  }
  // Reached when route succeeds but prints no interface line, as with empty output.
  return Error::New("no default-route interface found");
}

Error darwinNAT::Enable(std::string_view meshCIDR, std::string_view /*tunnelInterface*/) {
  if (Error e = sh(kSysctlPath, {"-w", "net.inet.ip.forwarding=1"}); !e.ok()) {
    return Wrap(e, "exitstack: enable ip forwarding");
  }
  auto uplink = defaultUplink();
  if (!uplink.ok()) return Wrap(uplink.error(), "exitstack: detect uplink");
  // The uplink name lands in rule text, so only plain interface names may pass.
  if (!ValidInterfaceName(*uplink)) {
    return Error::New(StrCat("exitstack: detect uplink: unusable interface name ", Quote(*uplink)));
  }
  // Stored before pf is touched, so uplink() reports the detected name even when the pf load then
  // fails.
  uplink_ = *uplink;
  (void)sh(kPfctlPath, {"-e"});  // fails when pf already runs
  // "-" makes pfctl read the rule set from standard input, which shStdin supplies.
  if (Error e = shStdin(natRules(uplink_, meshCIDR), kPfctlPath, {"-f", "-"}); !e.ok()) {
    return Wrap(e, "exitstack: pfctl load");
  }
  log_->Info("exit NAT enabled (macOS/pf)",
             {{"meshCIDR", std::string(meshCIDR)}, {"uplink", uplink_}});
  return Error();
}

std::unique_ptr<NAT> New(std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools) {
  // Callers get the darwinNAT only through the NAT interface.
  return std::make_unique<darwinNAT>(std::move(logger), tools);
}

}  // namespace qv::exitstack
