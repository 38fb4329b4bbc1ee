// What the daemon reads from the macOS tools' output, each tool answering with the input:
// `route -n get` for the engine and the port mapper, `scutil --dns` and `ipconfig getpacket`
// for the resolvers, `ioreg` for the machine identity. Every value read is one its consumer
// can use: an interface name without white space, a specified gateway, resolver endpoints on
// port 53 that are neither loopback nor unspecified, listed once.
#include <set>
#include <string>

#include "fuzz/fuzz_target.h"
#include "internal/daemon/machine_identity.h"
#include "internal/dns/system_resolver.h"
#include "internal/magicsock/portmap.h"
#include "internal/wgengine/commands.h"
#include "platform/base/quote.h"
#include "platform/proc/runner.h"

namespace qv::fuzz::macos_tools_target {

void CheckUpstreams(const std::vector<std::string>& list, bool usable_only, const char* what) {
  std::set<std::string> seen;
  for (const std::string& text : list) {
    auto ep = qv::net::ParseAddrPort(text);
    QV_FUZZ_CHECK(ep.ok() && ep->Port() == 53, what, " gave ", qv::Quote(text));
    if (usable_only) {
      QV_FUZZ_CHECK(!ep->Addr().IsLoopback() && !ep->Addr().IsUnspecified(), what, " gave ",
                    qv::Quote(text));
      QV_FUZZ_CHECK(seen.insert(text).second, what, " gave ", qv::Quote(text), " twice");
    }
  }
}

}  // namespace qv::fuzz::macos_tools_target

QV_FUZZ_TARGET(macos_tools) {
  using namespace qv::fuzz::macos_tools_target;
  const std::string text(qv::fuzz::Text(input));
  qv::proc::FakeRunner runner;
  runner.ScriptIf([](const std::vector<std::string>&) { return true; }, {.output = text});
  const qv::Context ctx = qv::Background();

  const qv::wgengine::HostTools tools{runner, ctx};
  for (const char* dest : {"192.0.2.1", "2001:db8::1"}) {
    const qv::wgengine::Path p = qv::wgengine::routeGet(tools, qv::net::IPAddr::MustParse(dest));
    QV_FUZZ_CHECK(p.Found == !p.Interface.empty(), "found ", p.Found, " with interface ",
                  qv::Quote(p.Interface));
    QV_FUZZ_CHECK(p.Interface.find_first_of(" \t\r\n\v\f") == std::string::npos, "the interface ",
                  qv::Quote(p.Interface));
  }

  const qv::net::IPAddr gw = qv::magicsock::parseDefaultGateway(text);
  if (gw.IsValid()) {
    QV_FUZZ_CHECK(!gw.IsUnspecified() && !gw.Is4In6(), "the gateway ", gw.String());
  }
  auto got = qv::magicsock::defaultGateway(ctx, runner);
  QV_FUZZ_CHECK(got.ok() == gw.IsValid() && (!got.ok() || *got == gw),
                "the command's gateway differs from its output's");

  CheckUpstreams(qv::dns::parseDarwinDNSUpstreams(text), true, "scutil --dns");
  CheckUpstreams(qv::dns::parseDarwinDHCPDNS(text), false, "ipconfig getpacket");

  if (auto id = qv::daemon::platformMachineID(ctx, runner); id.ok()) {
    QV_FUZZ_CHECK(id->find('\n') == std::string::npos, "the machine ID ", qv::Quote(*id));
  }
}
