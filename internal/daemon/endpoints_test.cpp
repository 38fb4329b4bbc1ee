// What the daemon advertises and how it keeps the router's port mapping: the endpoint list and
// its order, the disco port, the refresh schedule, and refreshes against a loopback PCP gateway
// on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/port_mapping.h"
#include "internal/daemon/testing/run_harness.h"
#include "internal/daemon/timing.h"
#include "internal/magicsock/portmap_testing.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {
namespace {

using testing::Eventually;
using testing::Harness;
using ::testing::HasSubstr;

// The harness's interfaces yield kGathered at the listen port 41641.
constexpr const char* kMapped = "203.0.113.5:41641";
constexpr const char* kReflexive = "203.0.113.9:41641";
constexpr const char* kGathered = "192.0.2.10:41641";

// mapped and reflexive set the stored mapping and reflexive address directly, so no gateway or
// STUN is involved.
TEST(LocalEndpoints, ExtrasNotListedElsewhereThenMappingReflexiveAndGathered) {
  const struct {
    const char* name;
    std::vector<std::string> extras;
    bool mapped, reflexive, force_relay;
    std::vector<std::string> want;
  } cases[] = {
      {"gathered only", {}, false, false, false, {kGathered}},
      {"everything",
       {"198.51.100.1:7", "198.51.100.1:7", "198.51.100.2:7"},
       true,
       true,
       false,
       {"198.51.100.1:7", "198.51.100.2:7", kMapped, kReflexive, kGathered}},
      // Listed once, in the mapped endpoint's place.
      {"extra equal to the mapping",
       {kMapped, "198.51.100.1:7"},
       true,
       false,
       false,
       {"198.51.100.1:7", kMapped, kGathered}},
      {"extra equal to a gathered one", {kGathered}, false, true, false, {kReflexive, kGathered}},
      {"relay forced", {"198.51.100.1:7"}, true, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Config cfg = h.Base();
    cfg.ExtraEndpoints = c.extras;
    cfg.ForceRelay = c.force_relay;
    Daemon& d = h.Make(cfg);
    {
      // The fields are written under mu_, the lock localEndpoints reads them under.
      auto lock = DaemonTestAccess::LockMu(d);
      if (c.mapped)
        DaemonTestAccess::endpoints(d).portMapping.External = net::AddrPort::MustParse(kMapped);
      if (c.reflexive)
        DaemonTestAccess::endpoints(d).wgReflexive = net::AddrPort::MustParse(kReflexive);
    }
    EXPECT_EQ(d.localEndpoints(Background(h.clock)), c.want);
  }
}

// The engine's first STUN answer is stored. A later failure logs at DEBUG and leaves that answer
// advertised.
TEST(LocalEndpoints, TheEnginesOwnSTUNAnswerIsKeptAcrossFailures) {
  Harness h(testsupport::kCapPublicEndpoint);
  Config cfg = h.Base();
  cfg.STUNAddr = "127.0.0.1:3478";
  Daemon& d = h.Make(cfg);
  h.engine->SetPublicEndpoint(net::AddrPort::MustParse(kReflexive));
  EXPECT_EQ(d.localEndpoints(Background(h.clock)),
            (std::vector<std::string>{kReflexive, kGathered}));
  h.engine->SetPublicEndpoint(Error::New("stun: no answer"));
  EXPECT_EQ(d.localEndpoints(Background(h.clock)),
            (std::vector<std::string>{kReflexive, kGathered}));
  EXPECT_THAT(h.Lines("WireGuard socket STUN discovery failed").at(0),
              HasSubstr("level=DEBUG msg=\"WireGuard socket STUN discovery failed\" "
                        "err=\"stun: no answer\""));
}

// An enabled responder lists the gathered address on port 41642, then the stored reflexive
// address.
TEST(DiscoEndpoints, OnlyWithTheResponderEnabledAndAPortAfterTheListenPort) {
  const struct {
    const char* name;
    uint16_t port;
    bool enabled, force_relay, reflexive;
    std::vector<std::string> want;
  } cases[] = {
      {"disabled", 41641, false, false, false, {}},
      {"enabled", 41641, true, false, true, {"192.0.2.10:41642", "203.0.113.9:41642"}},
      {"relay forced", 41641, true, true, true, {}},
      {"no port after 65535", 65535, true, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Config cfg = h.Base();
    cfg.ListenPort = c.port;
    cfg.EnableDiscoProbe = c.enabled;
    cfg.ForceRelay = c.force_relay;
    Daemon& d = h.Make(cfg);
    if (c.reflexive) {
      auto lock = DaemonTestAccess::LockMu(d);
      DaemonTestAccess::endpoints(d).discoReflexive = net::AddrPort::MustParse("203.0.113.9:41642");
    }
    EXPECT_EQ(d.discoEndpoints(Background(h.clock)), c.want);
    // startDiscoResponder is called only in the cases where it binds no socket, and each must
    // return null without an error.
    if (c.port == 65535 || !c.enabled || c.force_relay) {
      auto r = d.startDiscoResponder(Background(h.clock));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, nullptr);
    }
  }
}

// The delay is half the lease, kept between 60s and 45min: 2h gives 1h, raised to no more than
// 45min; 1h gives 30min; 30s gives 15s, raised to 60s. With no external address stored, the delay
// is 45min whatever the lifetime.
TEST(PortMappingRefresh, HalfTheLeaseWithinBounds) {
  const auto ext = net::AddrPort::MustParse("198.51.100.7:41641");
  const struct {
    const char* name;
    bool stored;
    Duration lifetime;
    Duration want;
  } cases[] = {
      {"none stored", false, 2h, 45min}, {"two hours", true, 2h, 45min},
      {"one hour", true, 1h, 30min},     {"two minutes", true, 120s, 60s},
      {"half a minute", true, 30s, 60s}, {"zero", true, 0s, 60s},
      {"negative", true, -5s, 60s},      {"a year", true, 24h * 365, 45min},
  };
  for (const auto& c : cases) {
    magicsock::PortMapping m;
    if (c.stored) m.External = ext;
    m.Protocol = "pcp";
    m.Lifetime = c.lifetime;
    EXPECT_EQ(portMappingRefreshDelay(m), c.want) << c.name;
  }
}

// A loopback PCP gateway granting the asked port at 203.0.113.5 for a lifetime the test sets.
struct PCPGateway {
  // These are atomics because the gateway's handler reads them while the test thread changes them.
  std::atomic<uint32_t> lifetime{120};
  std::atomic<uint16_t> external_port{41641};
  magicsock::FakeGateway gw{[this](ByteView req) -> std::optional<Bytes> {
    // Requests shorter than 60 bytes, or whose first byte is not 2, get no answer.
    if (req.size() < 60 || req[0] != 2) return std::nullopt;
    return magicsock::PCPGrant(
        req, net::AddrPort(net::IPAddr::MustParse("203.0.113.5"), external_port), lifetime);
  }};
};

TEST(PortMapping, ALeaseOfTwoMinutesIsRenewedEveryMinute) {
  PCPGateway pcp;
  Harness h;
  // Five refreshes find the gateway; then the route tool fails, before any datagram.
  for (int i = 0; i < 5; ++i) {
    h.tools->Script({"/sbin/route", "-n", "get", "default"},
                    {.output = "   route to: default\n    gateway: 127.0.0.1\n"});
  }
  h.tools->Script({"/sbin/route", "-n", "get", "default"},
                  {.exit_code = 1, .output = "route: writing to routing socket: not in table\n"});
  Config cfg = h.Base();
  cfg.portMapGatewayPort = pcp.gw.Port();
  Daemon& d = h.Make(cfg);
  auto run = WithCancel(Background(h.clock));
  {
    // The first refresh is called directly, before the loop starts.
    auto first = WithTimeout(run.ctx, kPortMapTimeout);
    d.refreshPortMapping(first.ctx);
  }
  ASSERT_EQ(pcp.gw.Count(2), 1u);
  EXPECT_EQ(d.localEndpoints(run.ctx), (std::vector<std::string>{kMapped, kGathered}));
  std::thread loop([&] { d.portMappingLoop(run.ctx); });

  // With a 120s lease, the loop sleeps 60s. After 59s it is still asleep and no new request has
  // arrived; the final second brings request number asked.
  for (size_t asked = 2; asked <= 4; ++asked) {
    ASSERT_TRUE(h.WaitSleeping(60s));
    h.clock.Advance(59s);
    ASSERT_TRUE(h.WaitSleeping(1s));
    EXPECT_EQ(pcp.gw.Count(2), asked - 1);
    h.clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return pcp.gw.Count(2) == asked; }));
  }
  // A longer lease moves the next refresh out; a new external port is announced again.
  pcp.lifetime = 7200;
  pcp.external_port = 41700;
  ASSERT_TRUE(h.WaitSleeping(60s));
  h.clock.Advance(60s);
  ASSERT_TRUE(h.WaitSleeping(45min));
  const auto active = h.Lines("msg=\"automatic UDP port mapping active\"");
  ASSERT_EQ(active.size(), 2u);
  EXPECT_THAT(active[0], HasSubstr("protocol=pcp endpoint=203.0.113.5:41641 lifetime=2m0s"));
  EXPECT_THAT(active[1], HasSubstr("protocol=pcp endpoint=203.0.113.5:41700 lifetime=2h0m0s"));

  // A refresh that fails: the last mapping stays advertised.
  {
    // This sixth route lookup fails before any request is sent, so the count stays 5 and 41700
    // stays advertised.
    auto again = WithTimeout(run.ctx, kPortMapTimeout);
    d.refreshPortMapping(again.ctx);
  }
  EXPECT_THAT(h.Lines("automatic UDP port mapping unavailable").at(0), HasSubstr("level=DEBUG"));
  EXPECT_EQ(pcp.gw.Count(2), 5u);
  EXPECT_EQ(d.localEndpoints(run.ctx), (std::vector<std::string>{"203.0.113.5:41700", kGathered}));
  // The loop exits on cancellation, so it must be cancelled before the join.
  run.cancel();
  loop.join();
}

}  // namespace
}  // namespace qv::daemon
