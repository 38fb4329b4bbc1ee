// The kill switch: every policy the daemon can build renders to rules the stand-in's pfctl
// accepts. The policy comes from the input's lines: the first names the tunnel interface (the
// enforcer refuses a name it cannot paste), each further one an endpoint text for the tunnel
// ('u'), relay ('r') or control ('c') list, or an always-allowed prefix ('p'); endpoints are
// kept as the daemon keeps them, parsed as it parses them and only where pf can name them.
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/daemon/underlay.h"
#include "internal/netguard/policy.h"
#include "platform/macos/pf_rules.h"

QV_FUZZ_TARGET(kill_switch) {
  namespace netguard = qv::netguard;
  qv::fuzz::Reader r(input);
  netguard::Policy p;
  p.Enabled = true;
  p.AllowCIDRs = netguard::DefaultAllowCIDRs();
  const std::string_view iface = r.Line();
  if (netguard::validInterfaceName(iface)) p.TunnelInterface = std::string(iface);
  std::vector<std::string> texts[3];
  while (!r.empty()) {
    const std::string_view line = r.Line();
    if (line.empty()) continue;
    const std::string rest(line.substr(1));
    switch (line[0]) {
      case 'u':
        texts[0].push_back(rest);
        break;
      case 'r':
        texts[1].push_back(rest);
        break;
      case 'c':
        texts[2].push_back(rest);
        break;
      case 'p':
        if (auto prefix = qv::net::ParsePrefix(rest); prefix.ok()) p.AllowCIDRs.push_back(*prefix);
        break;
      default:
        break;
    }
  }
  std::vector<qv::net::AddrPort>* lists[] = {&p.TunnelEndpoints, &p.RelayEndpoints,
                                             &p.ControlEndpoints};
  for (size_t i = 0; i < 3; ++i) {
    for (const qv::net::AddrPort& ep : qv::daemon::parseAddrPorts(texts[i])) {
      if (netguard::Expressible(ep)) lists[i]->push_back(ep);
    }
  }
  const std::string text = netguard::RenderPF(p);
  const qv::macos::PfRuleSet rules = qv::macos::CompilePf(text);
  QV_FUZZ_CHECK(rules.bad_line == 0, "pfctl refuses line ", rules.bad_line, " (", rules.why,
                ") of\n", text);
  QV_FUZZ_CHECK(rules.blocks, "the rules block nothing:\n", text);
}
