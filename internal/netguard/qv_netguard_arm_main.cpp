// qv-netguard-arm: arms the kill switch with a policy given as arguments, prints "armed" and
// waits to be killed, so a test can end an armed process without any clean-up.
//   qv-netguard-arm tools=ROOT run=DIR [iface=NAME] [tunnel=EP]... [relay=EP]... [control=EP]...
//                   [allow=PREFIX|default]...
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/netguard/enforcer.h"

namespace {

int Usage(std::string_view why) {
  std::fprintf(stderr, "qv-netguard-arm: %.*s\n", static_cast<int>(why.size()), why.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  std::string tools_root, run_dir;
  netguard::Policy p;
  p.Enabled = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return Usage(std::string("not key=value: ") + argv[i]);
    std::string_view key = arg.substr(0, eq), value = arg.substr(eq + 1);
    auto endpoint = [&](std::vector<net::AddrPort>& list) {
      auto ep = net::ParseAddrPort(value);
      if (!ep.ok()) return false;
      list.push_back(*ep);
      return true;
    };
    bool ok = true;
    if (key == "tools") {
      tools_root = value;
    } else if (key == "run") {
      run_dir = value;
    } else if (key == "iface") {
      p.TunnelInterface = value;
    } else if (key == "tunnel") {
      ok = endpoint(p.TunnelEndpoints);
    } else if (key == "relay") {
      ok = endpoint(p.RelayEndpoints);
    } else if (key == "control") {
      ok = endpoint(p.ControlEndpoints);
    } else if (key == "allow" && value == "default") {
      for (auto& prefix : netguard::DefaultAllowCIDRs()) p.AllowCIDRs.push_back(prefix);
    } else if (key == "allow") {
      auto prefix = net::ParsePrefix(value);
      ok = prefix.ok();
      if (ok) p.AllowCIDRs.push_back(*prefix);
    } else {
      ok = false;
    }
    if (!ok) return Usage(std::string("bad argument: ") + argv[i]);
  }
  if (tools_root.empty() || run_dir.empty()) return Usage("tools= and run= are required");

  proc::RealRunner real;
  proc::ToolRunner tools(tools_root, real);
  auto enforcer = netguard::NewEnforcer(log::Logger::Stderr(), tools, run_dir);
  if (Error e = enforcer->Apply(p); !e.ok()) {
    return Usage("apply: " + e.message());
  }
  std::printf("armed\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
