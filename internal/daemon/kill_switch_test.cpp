/*
 * Tests the kill-switch policy builder and its application through a Node fixture: a daemon on the
 * test host whose fake engine and recording enforcer share one call log. One group checks what
 * each endpoint list keeps, deduplicates and drops. A randomized test checks that every armed
 * policy renders to pf rules the compiler accepts. Another drives the name cache's retry and
 * staleness timing on the host's fake clock. The rest cover how updateKillSwitch reports the flag
 * when a load fails, under fallback, once stopping, and while the apply lock is held.
 * DaemonTestAccess reaches private state, taking mu_ or the apply lock as the daemon itself does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "internal/daemon/daemon.h"
#include "internal/daemon/test_host.h"
#include "internal/netguard/policy.h"
#include "platform/base/bytes.h"
#include "platform/macos/pf_rules.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {
namespace {

using daemontest::Host;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::CallLog;
using testsupport::FakeEngine;
using testsupport::RecordingEnforcer;

using Eps = std::vector<net::AddrPort>;
using Addrs = std::vector<net::IPAddr>;

net::AddrPort EP(std::string_view s) { return net::AddrPort::MustParse(s); }
net::IPAddr IP(std::string_view s) { return net::IPAddr::MustParse(s); }

// A daemon with a recording enforcer and a fake engine of the given capabilities.
struct Node {
  Host host;
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<RecordingEnforcer> guard = std::make_shared<RecordingEnforcer>(calls);
  std::unique_ptr<Daemon> d;

  // By default the engine offers statistics and an interface name; tests pass other flags to see
  // what each missing capability does.
  explicit Node(std::function<void(Config&)> change = {},
                uint32_t caps = testsupport::kCapPeerStats | testsupport::kCapInterfaceName)
      : engine(testsupport::NewFakeEngine(caps, calls)) {
    Config cfg = host.Base();
    cfg.Engine = engine;
    cfg.Enforcer = guard;
    // The hook runs after the engine and enforcer are set, so a test may also replace them.
    if (change) change(cfg);
    auto made = New(cfg);
    EXPECT_TRUE(made.ok()) << made.error().message();
    // On a failed construction d stays null, after the EXPECT has reported the error.
    if (made.ok()) d = std::move(*made);
  }

  void SetRelayAddr(const net::AddrPort& ep) {
    // relayAddr is written under mu_, as killSwitchPolicy reads it under mu_.
    auto lock = DaemonTestAccess::LockMu(*d);
    DaemonTestAccess::relay(*d).relayAddr = ep;
  }
};

TEST(KillSwitchPolicy, ArmedOnlyWithoutFallbackAndRelaysOnlyWhenArmed) {
  Node n([](Config& c) { c.CoordURL = "https://coord.example.test:8443/base"; });
  n.host.lookup.Set("coord.example.test", Addrs{IP("192.0.2.10"), IP("::ffff:192.0.2.11")});
  n.host.lookup.Set("relay.example.test", Addrs{IP("198.51.100.20")});
  n.engine->SetInterfaceName("utun7");
  n.SetRelayAddr(EP("192.0.2.40:8443"));
  const std::vector<std::string> texts = {"198.51.100.1:41641", "[2001:db8::5]:41641", "bad",
                                          "[::ffff:198.51.100.1]:41641", "100.64.0.7:41641"};
  const std::vector<std::string> specs = {"relay.example.test:443|wss|relay.example.test",
                                          "192.0.2.40:8443|obfs|secret", "no port", ""};
  const struct {
    bool armed, fallback, enabled;
  } cases[] = {
      {true, false, true},
      {true, true, false},
      {false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "armed " << c.armed << " fallback " << c.fallback);
    const netguard::Policy p = n.d->killSwitchPolicy(c.armed, texts, c.fallback, specs);
    EXPECT_EQ(p.Enabled, c.enabled);
    EXPECT_EQ(p.TunnelEndpoints,
              (Eps{EP("198.51.100.1:41641"), EP("[2001:db8::5]:41641"), EP("100.64.0.7:41641")}));
    // The port comes from the URL, and the mapped second address is unmapped to 192.0.2.11.
    EXPECT_EQ(p.ControlEndpoints, (Eps{EP("192.0.2.10:8443"), EP("192.0.2.11:8443")}));
    EXPECT_EQ(p.RelayEndpoints,
              c.enabled ? (Eps{EP("192.0.2.40:8443"), EP("198.51.100.20:443")}) : Eps{});
    EXPECT_EQ(p.AllowCIDRs, netguard::DefaultAllowCIDRs());
    EXPECT_EQ(p.TunnelInterface, "utun7");
  }
  // Each host was looked up once; the other builds came from the cache.
  EXPECT_EQ(n.host.lookup.Calls("coord.example.test"), 1);
  EXPECT_EQ(n.host.lookup.Calls("relay.example.test"), 1);

  // An engine that cannot name its interface leaves the name empty.
  Node plain({}, testsupport::kCapNone);
  // A bare kCapNone engine has no InterfaceName capability.
  EXPECT_EQ(plain.d->killSwitchPolicy(true, texts, false, {}).TunnelInterface, "");
}

// Whatever the map advertises, the relays resolve to and the coordinator URL names, the armed
// policy renders to rules pf loads: one rule it refused would leave the switch off.
TEST(KillSwitchPolicy, EveryPolicyRendersToRulesPfAccepts) {
  // A fixed seed makes a failing round repeat exactly.
  std::mt19937 rng(20261216);
  auto pick = [&](std::initializer_list<const char*> xs) {
    return std::string(xs.begin()[std::uniform_int_distribution<size_t>(0, xs.size() - 1)(rng)]);
  };
  auto num = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto host = [&]() -> std::string {
    // Hosts span plain IPv4 of any octets, IPv6, zoned link-local, mapped IPv4, unspecified,
    // loopback and multicast, and names or malformed text.
    switch (num(0, 5)) {
      case 0:
        return StrCat(num(0, 255), ".", num(0, 255), ".", num(0, 255), ".", num(0, 255));
      case 1:
        return StrCat("[2001:db8::", num(0, 9999), "]");
      case 2:
        return StrCat("[fe80::", num(1, 9), "%", pick({"en0", "lo0", "utun3", "bridge100"}), "]");
      case 3:
        return StrCat("[::ffff:192.0.2.", num(0, 255), "]");
      case 4:
        return pick({"[::]", "0.0.0.0", "[::1]", "127.0.0.1", "[ff02::1%en0]", "224.0.0.1"});
      default:
        return pick({"relay.example.test", "bad host", "", "[fe80::1%]", "1.2.3"});
    }
  };
  auto endpoint = [&] {
    // Ports include 0, the limits, values out of range, a negative number, text and empty.
    return StrCat(host(), ":", pick({"0", "1", "41641", "65535", "65536", "-1", "x", ""}));
  };

  // Port 0 in the URL makes the control endpoint one that expressibleOnly must remove. The relay
  // name resolves to a zoned address and a plain one.
  Node n([](Config& c) { c.CoordURL = "http://192.0.2.7:0/"; });
  n.host.lookup.Set("relay.example.test", Addrs{IP("fe80::9%en0"), IP("198.51.100.20")});
  n.engine->SetInterfaceName("utun7");
  size_t kept = 0;
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> texts(num(0, 12));
    for (auto& t : texts) t = endpoint();
    std::vector<std::string> specs(num(0, 3));
    for (auto& s : specs) s = StrCat(endpoint(), "|", pick({"", "wss", "obfs"}), "|x");
    // Both relay addresses are inexpressible, one zoned and one on port 0, so each must be
    // dropped.
    n.SetRelayAddr(num(0, 1) ? EP("[fe80::2%en0]:443") : EP("192.0.2.40:0"));
    const netguard::Policy p = n.d->killSwitchPolicy(true, texts, false, specs);
    const macos::PfRuleSet rules = macos::CompilePf(netguard::RenderPF(p));
    // bad_line 0 means the compiled rule set refused no line.
    ASSERT_EQ(rules.bad_line, 0) << rules.why << "\nfrom " << ::testing::PrintToString(texts)
                                 << " and " << ::testing::PrintToString(specs);
    kept += p.TunnelEndpoints.size() + p.RelayEndpoints.size();
  }
  // Without this the test would pass for a policy that kept nothing.
  EXPECT_GT(kept, 500u) << "the generator must also give endpoints the policy keeps";
}

TEST(KillSwitchPolicy, ControlEndpointsFromTheCoordinatorURL) {
  const struct {
    std::string url;
    Eps want;
  } cases[] = {
      {"http://192.0.2.1", {EP("192.0.2.1:80")}},
      {"https://192.0.2.1", {EP("192.0.2.1:443")}},
      {"HTTP://192.0.2.1", {EP("192.0.2.1:80")}},
      {"HtTpS://192.0.2.1/x", {EP("192.0.2.1:443")}},
      {"http://192.0.2.1:8080/base", {EP("192.0.2.1:8080")}},
      {"https://[2001:db8::1]", {EP("[2001:db8::1]:443")}},
      {"http://[::ffff:192.0.2.9]:81", {EP("192.0.2.9:81")}},
      {"https://coord.example.test", {EP("203.0.113.1:443"), EP("[2001:db8::2]:443")}},
      {"http://coord.example.test:8080", {EP("203.0.113.1:8080"), EP("[2001:db8::2]:8080")}},
      {"https://192.0.2.1:99999", {}},
      {"https://unknown.example.test", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A fresh node per case, so no case is answered from another's cache.
    Node n([&](Config& cfg) { cfg.CoordURL = c.url; });
    n.host.lookup.Set("coord.example.test", Addrs{IP("203.0.113.1"), IP("2001:db8::2")});
    EXPECT_EQ(n.d->controlAllowEndpoints(), c.want);
  }
}

// A host that does not resolve is asked again only after 30 s; one that stops resolving keeps
// its last addresses, 30 s at a time, until it resolves again.
TEST(NameCache, FailuresRetryAfter30sAndStaleAddressesAreKept) {
  Node n([](Config& c) { c.CoordURL = "https://coord.example.test"; });
  auto& lookup = n.host.lookup;
  const std::string host = "coord.example.test";

  // The name is not set yet, so the lookup fails. The second call is answered by the cached
  // failure, hence one call.
  EXPECT_EQ(n.d->controlAllowEndpoints(), Eps{});
  EXPECT_EQ(n.d->controlAllowEndpoints(), Eps{});
  EXPECT_EQ(lookup.Calls(host), 1);
  n.host.clock.Advance(29s);
  lookup.Set(host, Addrs{IP("192.0.2.1")});
  // At 29 s the failure is still cached, though the name would now resolve.
  EXPECT_EQ(n.d->controlAllowEndpoints(), Eps{}) << "the failure is kept for 30 s";
  EXPECT_EQ(lookup.Calls(host), 1);
  n.host.clock.Advance(1s);
  // At 30 s the failure expires and a second lookup succeeds.
  EXPECT_EQ(n.d->controlAllowEndpoints(), Eps{EP("192.0.2.1:443")});
  EXPECT_EQ(lookup.Calls(host), 2);

  // Fresh for 5 minutes; then the host stops resolving.
  n.host.clock.Advance(5min - 1s);
  EXPECT_EQ(n.d->controlAllowEndpoints(), Eps{EP("192.0.2.1:443")});
  EXPECT_EQ(lookup.Calls(host), 2);
  lookup.Set(host, Error::New("lookup: server misbehaving"));
  n.host.clock.Advance(1s);
  // Each round, one lookup fails at the 30 s mark and the stale address is served; at 29 s later
  // no lookup is made.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(n.d->controlAllowEndpoints(), Eps{EP("192.0.2.1:443")});
    EXPECT_EQ(lookup.Calls(host), 3 + step);
    n.host.clock.Advance(29s);
    EXPECT_EQ(n.d->controlAllowEndpoints(), Eps{EP("192.0.2.1:443")});
    EXPECT_EQ(lookup.Calls(host), 3 + step);
    n.host.clock.Advance(1s);
  }
  lookup.Set(host, Addrs{IP("192.0.2.2")});
  // The first success after the stale period replaces the old address.
  EXPECT_EQ(n.d->controlAllowEndpoints(), Eps{EP("192.0.2.2:443")});

  // A stored address (a connected relay's) is served without a lookup until it expires.
  n.d->relayDNSPut("relay.example.test:443", {EP("198.51.100.5:443")}, 5min);
  EXPECT_EQ(n.d->resolveRelayHost("relay.example.test:443", "relay.example.test", "443"),
            Eps{EP("198.51.100.5:443")});
  EXPECT_EQ(lookup.Calls("relay.example.test"), 0);
  // An unparsable port gives no addresses.
  lookup.Set("stun.example.test", Addrs{IP("192.0.2.3")});
  // The port is checked even though the host would resolve.
  EXPECT_EQ(n.d->resolveRelayHost("stun.example.test:x", "stun.example.test", "x"), Eps{});
}

TEST(KillSwitchPolicy, RelayEndpointsListEachRelayOnce) {
  Node n;
  n.host.lookup.Set("relay.example.test", Addrs{IP("198.51.100.20"), IP("::ffff:198.51.100.21")});
  const std::vector<std::string> specs = {
      "192.0.2.40:443",
      "relay.example.test:443|obfs|k",
      "192.0.2.40:443|wss|relay.example.test|admit",
      "[::ffff:192.0.2.40]:443",
      "relay.example.test:443",
      "[2001:db8::40]:443",
      "192.0.2.41",  // no port
      "192.0.2.42:70000",
      "",
  };
  EXPECT_EQ(n.d->relayAllowEndpoints(EP("198.51.100.21:443"), specs),
            (Eps{EP("198.51.100.21:443"), EP("192.0.2.40:443"), EP("198.51.100.20:443"),
                 EP("[2001:db8::40]:443")}));
  EXPECT_EQ(n.host.lookup.Calls("relay.example.test"), 1);
  // An invalid connected address and no specs give an empty list.
  EXPECT_EQ(n.d->relayAllowEndpoints(net::AddrPort(), {}), Eps{});
}

// Only addresses that can carry traffic to another host go outside the tunnel: private ones
// stay, loopback, link-local, multicast, unspecified and mesh addresses never do.
TEST(KillSwitchPolicy, PhysicalEndpointsFilteredAndSorted) {
  Node n([](Config& c) {
    c.CoordURL = "https://coord.example.test";
    c.CoordTransport = "obfs";
    c.CoordFrontDoor = "203.0.113.5:443";
    c.STUNAddr = "stun.example.test:3478";
  });
  n.host.lookup.Set("coord.example.test", Addrs{IP("2001:db8::10"), IP("192.0.2.10")});
  n.host.lookup.Set("stun.example.test",
                    Addrs{IP("127.0.0.1"), IP("10.0.0.1"), IP("fe80::1"), IP("224.0.0.1"),
                          IP("0.0.0.0"), IP("::"), IP("100.64.1.1"), IP("192.0.2.10"),
                          IP("::ffff:198.51.100.9"), IP("255.255.255.255"), IP("ff02::1")});
  n.SetRelayAddr(EP("127.0.0.1:9000"));
  EXPECT_EQ(n.d->exitPhysicalEndpoints(
                std::vector<std::string>{"[2001:db8::40]:443", "192.0.2.40:443", "100.64.0.9:443"}),
            (Addrs{IP("10.0.0.1"), IP("192.0.2.10"), IP("192.0.2.40"), IP("198.51.100.9"),
                   IP("203.0.113.5"), IP("2001:db8::10"), IP("2001:db8::40")}));

  // A front door given by name is resolved; without a camouflage transport it is not used.
  Node named([](Config& c) {
    c.CoordURL = "http://192.0.2.1:8080";
    c.CoordTransport = "wss";
    c.CoordFrontDoor = "front.example.net:443";
  });
  named.host.lookup.Set("front.example.net", Addrs{IP("198.51.100.77")});
  EXPECT_EQ(named.d->exitPhysicalEndpoints({}), (Addrs{IP("192.0.2.1"), IP("198.51.100.77")}));
  Node direct([](Config& c) {
    c.CoordURL = "http://192.0.2.1:8080";
    c.CoordFrontDoor = "front.example.net:443";
  });
  direct.host.lookup.Set("front.example.net", Addrs{IP("198.51.100.77")});
  EXPECT_EQ(direct.d->exitPhysicalEndpoints({}), Addrs{IP("192.0.2.1")});
  EXPECT_EQ(direct.host.lookup.Calls("front.example.net"), 0);
}

TEST(KillSwitchPolicy, LiveEndpointsFromStatistics) {
  Node n;
  wgengine::PeerStatMap stats;
  stats[types::Key(std::array<uint8_t, 32>{1})].Endpoint = EP("203.0.113.7:41641");
  // The entry without an endpoint gives nothing.
  stats[types::Key(std::array<uint8_t, 32>{2})] = {};  // no endpoint yet
  n.engine->QueuePeerStats(stats);
  // Queued answers are consumed in order: the first read succeeds and the second fails.
  n.engine->QueuePeerStats(Error::New("uapi: get failed"));
  EXPECT_THAT(n.d->livePeerEndpoints(), ElementsAre("203.0.113.7:41641"));
  EXPECT_TRUE(n.d->livePeerEndpoints().empty());
  const auto warns = n.host.Lines("kill switch: read live peer endpoints failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr("level=WARN"));
  EXPECT_THAT(warns[0], HasSubstr("uapi: get failed"));

  Node blind({}, testsupport::kCapInterfaceName);
  EXPECT_TRUE(blind.d->livePeerEndpoints().empty());
  // Without the capability, the statistics are never read.
  EXPECT_EQ(blind.engine->peerStatsCalls(), 0);
}

TEST(KillSwitchApply, FailureIsLoggedAndReportedDisarmed) {
  Node n([](Config& c) { c.KillSwitch = true; });
  // Both the direct apply and the one inside updateKillSwitch fail.
  n.guard->FailNextApply(2, Error::New("pfctl: rules not loaded"));
  netguard::Policy p;
  p.Enabled = true;
  Error err = n.d->applyKillSwitchPolicy(p);
  EXPECT_EQ(err.message(), "apply kill switch policy: pfctl: rules not loaded");
  const auto lines = n.host.Lines("kill switch apply failed \u2014 reporting DISARMED");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(lines[0], HasSubstr("pfctl: rules not loaded"));
  // Nothing armed was ever loaded, so Current() is disabled and false is reported.
  EXPECT_FALSE(n.d->updateKillSwitch(true, {})) << "a failed re-apply shows the switch off";
  EXPECT_FALSE(n.guard->Current().Enabled);
  EXPECT_TRUE(n.d->applyKillSwitchPolicy(p).ok());
  EXPECT_TRUE(n.guard->Current().Enabled);

  // Once armed, a failed load leaves the armed rule set in force, and the status says so.
  n.guard->FailNextApply(1, Error::New("pfctl: rules not loaded"));
  // The earlier successful apply left an armed set in force, so the failed load still reports
  // armed.
  EXPECT_TRUE(n.d->updateKillSwitch(true, {}));
  EXPECT_TRUE(n.d->Status().KillSwitch);
}

TEST(KillSwitchApply, ReapplyAfterRecovery) {
  Node off;
  // KillSwitch is off in the config.
  EXPECT_FALSE(off.d->updateKillSwitch(true, std::vector<std::string>{"192.0.2.1:1"}));
  EXPECT_TRUE(off.guard->applied().empty()) << "a kill switch not configured is never touched";

  Node n([](Config& c) { c.KillSwitch = true; });
  {
    auto lock = DaemonTestAccess::LockMu(*n.d);
    types::Netmap& nm = DaemonTestAccess::lastNetmap(*n.d);
    nm.Version = 4;
    nm.Peers.resize(2);
    nm.Peers[0].Endpoints = {"198.51.100.1:41641", "10.0.0.2:41641"};
    nm.Peers[1].Endpoints = {"198.51.100.2:41641"};
    DaemonTestAccess::relay(*n.d).relaySpecs = {"192.0.2.40:443"};
  }
  wgengine::PeerStatMap stats;
  // A loopback live endpoint is still kept in the tunnel list.
  stats[types::Key(std::array<uint8_t, 32>{1})].Endpoint = EP("127.0.0.1:40001");
  n.engine->QueuePeerStats(stats);
  EXPECT_TRUE(n.d->updateKillSwitch(true, std::vector<std::string>{"198.51.100.2:41641"}));
  EXPECT_TRUE(n.d->Status().KillSwitch);
  ASSERT_EQ(n.guard->applied().size(), 1u);
  const netguard::Policy p = n.guard->applied()[0];
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.TunnelEndpoints, (Eps{EP("198.51.100.2:41641"), EP("198.51.100.1:41641"),
                                    EP("10.0.0.2:41641"), EP("127.0.0.1:40001")}));
  EXPECT_EQ(p.RelayEndpoints, Eps{EP("192.0.2.40:443")});

  // With internet fallback on the policy is applied disarmed.
  {
    auto lock = DaemonTestAccess::LockMu(*n.d);
    DaemonTestAccess::exit(*n.d).internetFallback = true;
  }
  // Fallback makes the applied policy disabled and without relays, and false is returned.
  EXPECT_FALSE(n.d->updateKillSwitch(true, {}));
  EXPECT_FALSE(n.d->Status().KillSwitch);
  ASSERT_EQ(n.guard->applied().size(), 2u);
  EXPECT_FALSE(n.guard->applied()[1].Enabled);
  EXPECT_TRUE(n.guard->applied()[1].RelayEndpoints.empty());
}

// A recovery that ends after shutdown began must not arm the kill switch again once it was
// cleared: it applies nothing and reports the flag as it stands.
TEST(KillSwitchApply, NothingIsAppliedOnceStopping) {
  Node n([](Config& c) { c.KillSwitch = true; });
  EXPECT_TRUE(n.d->updateKillSwitch(true, {}));
  {
    auto apply = DaemonTestAccess::LockApply(*n.d);
    // Set under the apply lock, as the daemon's own shutdown would.
    DaemonTestAccess::stopping(*n.d) = true;
  }
  // Nothing is applied, though a disarm was asked; the recorded true flag comes back.
  EXPECT_TRUE(n.d->updateKillSwitch(false, {}));
  {
    auto lock = DaemonTestAccess::LockMu(*n.d);
    // With the flag cleared, an armed request still applies nothing and reports false.
    DaemonTestAccess::status(*n.d).KillSwitch = false;
  }
  EXPECT_FALSE(n.d->updateKillSwitch(true, {}));
  EXPECT_EQ(n.guard->applied().size(), 1u);
}

// The re-apply waits for a map application in progress, so it can never install its older
// policy over the one the application installs.
TEST(KillSwitchApply, ReapplyWaitsForTheApplyLock) {
  Node n([](Config& c) { c.KillSwitch = true; });
  // Holding the apply lock blocks the recovery thread inside updateKillSwitch.
  auto apply = DaemonTestAccess::LockApply(*n.d);
  std::thread recovery([&] { n.d->updateKillSwitch(true, {}); });
  // The sleep gives the thread time to reach the lock; the check can only show that it has not
  // applied yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(n.guard->applied().empty());
  apply.unlock();
  recovery.join();
  // Once released, exactly one policy is applied.
  EXPECT_EQ(n.guard->applied().size(), 1u);
}

}  // namespace
}  // namespace qv::daemon
