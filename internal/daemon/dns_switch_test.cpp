/*
 * Checks updateDNSUpstreams and effectiveDNS on a daemon whose DNS switch fields are set by hand
 * under its mutex. DNSNode builds the daemon with recorded replies for the two flush commands,
 * optionally installs a loopback name server with two system upstreams and a resolver takeover,
 * and counts flushes by the dscacheutil calls in the tool log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon.h"
#include "internal/daemon/test_host.h"
#include "internal/dns/server.h"
#include "internal/dns/system_resolver.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {
namespace {

using daemontest::Host;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

// Flushes are counted by this call alone; killall is only given a reply.
const V kDscache = {"/usr/bin/dscacheutil", "-flushcache"};
const V kKillall = {"/usr/bin/killall", "-HUP", "mDNSResponder"};

// A daemon whose name server runs on loopback and whose resolver takeover goes through the
// stand-in tools in record mode, where each cache flush leaves its two calls in the log.
struct DNSNode {
  Host host;
  std::unique_ptr<Daemon> d;
  std::shared_ptr<dns::Server> server;

  // A nonzero dscache_exit makes the flush command fail with that code and a line on stderr.
  DNSNode(std::string tunnel_dns, bool with_server, bool with_takeover, int dscache_exit = 0) {
    host.tools.Add({.argv = kDscache,
                    .stderr_text = dscache_exit != 0 ? "dscacheutil: denied\n" : "",
                    .exit = dscache_exit});
    host.tools.Reply(kKillall, "");
    Config cfg = host.Base();
    cfg.TunnelDNS = std::move(tunnel_dns);
    auto made = New(cfg);
    EXPECT_TRUE(made.ok()) << made.error().message();
    d = std::move(*made);
    auto lock = DaemonTestAccess::LockMu(*d);
    if (with_server) {
      auto s = dns::NewServer(DaemonTestAccess::zone(*d), "127.0.0.1:0", {"192.0.2.1:53"});
      EXPECT_TRUE(s.ok()) << s.error().message();
      server = std::move(*s);
      DaemonTestAccess::dns(*d).dnsServer = server;
      DaemonTestAccess::dns(*d).dnsSystemUpstrms = {"192.0.2.1:53", "[2001:db8::1]:53"};
    }
    if (with_takeover) {
      // The takeover is made with the daemon's own resolver factory, tools and logger, so its
      // flushes run the recorded commands.
      DaemonTestAccess::dns(*d).systemResolver = DaemonTestAccess::cfg(*d).resolverFactory(
          *DaemonTestAccess::cfg(*d).tools, host.state.path(), DaemonTestAccess::log(*d));
    }
  }

  int flushes() const {
    int n = 0;
    for (const auto& argv : host.tools.argvs()) n += argv == kDscache;
    return n;
  }
};

// Over five steps the count rises only on the first application and on each change of mode, and
// only with a takeover. Without TunnelDNS the mode stays direct, so only the first step flushes;
// without a server updateDNSUpstreams returns before flushing.
TEST(DNSSwitch, UpstreamsFollowTheExitAndEachSwitchFlushesOnce) {
  const struct {
    const char* name;
    std::string tunnel_dns;
    bool server, takeover;
    V want_tunnel;  // the upstreams while the exit is ready
    std::string dns_exit;
    std::vector<int> flushes;  // after each step
  } cases[] = {
      {"tunnel resolver",
       "192.0.2.53",
       true,
       true,
       {"192.0.2.53:53"},
       "192.0.2.53",
       {1, 2, 2, 3, 3}},
      {"IPv6 tunnel resolver",
       "2001:db8::53",
       true,
       true,
       {"[2001:db8::53]:53"},
       "2001:db8::53",
       {1, 2, 2, 3, 3}},
      {"no tunnel resolver",
       "",
       true,
       true,
       {"192.0.2.1:53", "[2001:db8::1]:53"},
       "system",
       {1, 1, 1, 1, 1}},
      {"no takeover",
       "192.0.2.53:5353",
       true,
       false,
       {"192.0.2.53:5353"},
       "192.0.2.53:5353",
       {0, 0, 0, 0, 0}},
      {"no server", "192.0.2.53", false, true, {}, "system", {0, 0, 0, 0, 0}},
  };
  const V system = {"192.0.2.1:53", "[2001:db8::1]:53"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DNSNode n(c.tunnel_dns, c.server, c.takeover);
    // Direct, exit, exit, direct, direct: the first application and each change flush.
    const bool ready[] = {false, true, true, false, false};
    for (size_t i = 0; i < std::size(ready); ++i) {
      SCOPED_TRACE(i);
      n.d->updateDNSUpstreams(ready[i]);
      EXPECT_EQ(n.flushes(), c.flushes[i]);
      // Without a server or a tunnel resolver, effectiveDNS is "system" even while the exit is
      // ready.
      EXPECT_EQ(n.d->effectiveDNS(ready[i]), ready[i] ? c.dns_exit : "system");
      if (c.server) {
        EXPECT_EQ(n.server->currentUpstreams(), ready[i] ? c.want_tunnel : system);
      }
    }
  }
}

// The flush command exits 1, yet the upstreams switch and the failure is only one warning.
TEST(DNSSwitch, FailedFlushIsAWarning) {
  DNSNode n("192.0.2.53", true, true, 1);
  n.d->updateDNSUpstreams(true);
  EXPECT_EQ(n.server->currentUpstreams(), V{"192.0.2.53:53"}) << "the switch itself happened";
  const auto warns = n.host.Lines("DNS cache flush after upstream switch failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr("level=WARN"));
  EXPECT_THAT(warns[0], HasSubstr("err="));
}

}  // namespace
}  // namespace qv::daemon
