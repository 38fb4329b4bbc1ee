/*
 * Checks the fakes' own rules that daemon tests depend on. The checks cover: an engine lists
 * exactly its capability set; calls are recorded and scripted failures are consumed in order;
 * Reconfigure parks at the gate; probes answer per endpoint on a fake clock; and a failing
 * enforcer keeps its policy.
 */
#include "test/support/daemon_fakes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/base/clock.h"

namespace qv::testsupport {
namespace {

// The daemon finds capabilities through Capabilities(), so a fake must list exactly its set,
// each pointing at the fake itself.
TEST(FakeEngine, CapabilitiesAreExactlyTheSetGiven) {
  // The sets cover none, a single bit, two bits, all but one, and all.
  const uint32_t sets[] = {kCapNone, kCapPeerStats, kCapInterfaceName | kCapProber,
                           kCapAll & ~kCapPreparer, kCapAll};
  for (uint32_t caps : sets) {
    SCOPED_TRACE(caps);
    std::shared_ptr<FakeEngine> fake = NewFakeEngine(caps);
    ASSERT_NE(fake, nullptr);
    std::shared_ptr<wgengine::Engine> e = fake;
    const wgengine::EngineCapabilities got = e->Capabilities();
    // Expects the fake's address as the given interface when the bit is set, and null otherwise.
    // The static_casts are needed because, under multiple inheritance, each interface base has its
    // own address.
    auto want = [&](uint32_t bit, auto* self) { return (caps & bit) != 0 ? self : nullptr; };
    FakeEngine& f = *fake;
    EXPECT_EQ(got.PublicEndpoint,
              want(kCapPublicEndpoint, static_cast<wgengine::PublicEndpointDiscoverer*>(&f)));
    EXPECT_EQ(got.Prober, want(kCapProber, static_cast<wgengine::EndpointProber*>(&f)));
    EXPECT_EQ(got.Preparer,
              want(kCapPreparer, static_cast<wgengine::EndpointDiscoveryPreparer*>(&f)));
    EXPECT_EQ(got.PeerStats, want(kCapPeerStats, static_cast<wgengine::PeerStatsReporter*>(&f)));
    EXPECT_EQ(got.NetworkRecovery,
              want(kCapNetworkRecovery, static_cast<wgengine::NetworkPathRecoverer*>(&f)));
    EXPECT_EQ(got.ExitHandshakeGate,
              want(kCapExitHandshakeGate, static_cast<wgengine::ExitHandshakeGater*>(&f)));
    EXPECT_EQ(got.InterfaceName,
              want(kCapInterfaceName, static_cast<wgengine::InterfaceNamer*>(&f)));
    EXPECT_EQ(got.DataPlaneRecovery,
              want(kCapDataPlaneRecovery, static_cast<wgengine::DataPlaneRecoverer*>(&f)));
  }
}

TEST(FakeEngine, RecordsFailsAndAnswersInOrder) {
  auto log = std::make_shared<CallLog>();
  auto e = NewFakeEngine(kCapAll, log);
  e->FailNext("Up", 1, Error::New("utun busy"));
  EXPECT_EQ(e->Up().message(), "utun busy");
  // The failed Up returned before setting up_.
  EXPECT_FALSE(e->up());
  EXPECT_TRUE(e->Up().ok());
  EXPECT_TRUE(e->up());
  wgengine::Config cfg;
  cfg.ListenPort = 41641;
  EXPECT_TRUE(e->Reconfigure(cfg).ok());
  EXPECT_EQ(e->reconfigures(), std::vector<wgengine::Config>{cfg});
  e->FailNext("RecoverDataPlane", 1, Error::New("rebuild failed"));
  auto* recoverer = e->Capabilities().DataPlaneRecovery;
  EXPECT_FALSE(recoverer->RecoverDataPlane().ok());
  EXPECT_TRUE(recoverer->RecoverDataPlane().ok());
  EXPECT_EQ(e->calls("RecoverDataPlane"), 2);
  // The failed Up and the failed RecoverDataPlane both appear, because the entry step logs before
  // failing. Capabilities() writes nothing to the log.
  EXPECT_EQ(log->EntriesWith("engine."),
            (std::vector<std::string>{"engine.Up", "engine.Up", "engine.Reconfigure",
                                      "engine.RecoverDataPlane", "engine.RecoverDataPlane"}));

  auto* stats = e->Capabilities().PeerStats;
  wgengine::PeerStatMap one;
  // The key's first byte is 7 and the rest are zero.
  one[types::Key(std::array<uint8_t, 32>{7})].RxBytes = 5;
  e->QueuePeerStats(one);
  e->QueuePeerStats(Error::New("uapi: read failed"));
  EXPECT_EQ(*stats->PeerStats(), one);
  EXPECT_FALSE(stats->PeerStats().ok());
  // No SetPeerStats was made, so the standing answer is an empty map.
  EXPECT_TRUE(stats->PeerStats()->empty()) << "an empty queue answers an empty map";
  e->SetInterfaceName("utun9");
  EXPECT_EQ(e->Capabilities().InterfaceName->InterfaceName(), "utun9");
}

TEST(FakeEngine, ReconfigureWaitsAtTheGate) {
  auto e = NewFakeEngine(kCapNone);
  e->HoldReconfigure();
  std::thread t([&] { EXPECT_TRUE(e->Reconfigure({}).ok()); });
  // Waits until the thread is actually parked, so the size check below cannot race with its entry.
  ASSERT_TRUE(e->WaitReconfigureHeld(1));
  EXPECT_EQ(e->reconfigures().size(), 1u) << "recorded on entry";
  e->ReleaseReconfigure();
  t.join();
  // After the join the parked count is back to zero, so a wait for zero returns true at once.
  EXPECT_TRUE(e->WaitReconfigureHeld(0));
}

// Probes answer on the context's clock: a success after its delay, EADDRNOTAVAIL at once, and
// silence until the context ends.
TEST(FakeEngine, ProbeRepliesPerEndpoint) {
  auto e = NewFakeEngine(kCapProber);
  auto* prober = e->Capabilities().Prober;
  const auto ok_ep = net::AddrPort::MustParse("192.0.2.1:41641");
  const auto gone_ep = net::AddrPort::MustParse("192.0.2.2:41641");
  const auto quiet_ep = net::AddrPort::MustParse("192.0.2.3:41641");
  e->SetProbeReply(ok_ep, {ProbeReply::Kind::kSuccess, 2s});
  e->SetProbeReply(gone_ep, {ProbeReply::Kind::kAddrNotAvail});
  FakeClock clock;
  // The deadline is 3s on the fake clock, and the success delay of 2s falls before it.
  auto ctx = WithTimeout(Background(clock), 3s);

  // The EADDRNOTAVAIL reply returns without waiting on the clock.
  EXPECT_TRUE(prober->ProbeEndpoint(ctx.ctx, gone_ep).IsErrno(EADDRNOTAVAIL));
  Error ok_err = Error::New("not run");
  std::thread ok([&] { ok_err = prober->ProbeEndpoint(ctx.ctx, ok_ep); });
  Error quiet_err;
  std::thread quiet([&] { quiet_err = prober->ProbeEndpoint(ctx.ctx, quiet_ep); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the deadline and the success delay
  // Advancing 2s ends the success sleep but not the deadline.
  clock.Advance(2s);
  ok.join();
  EXPECT_TRUE(ok_err.ok()) << ok_err.message();
  // The remaining 1s reaches the 3s deadline, which releases the silent probe with a deadline
  // error.
  clock.Advance(1s);
  quiet.join();
  EXPECT_TRUE(quiet_err.IsDeadline()) << quiet_err.message();
  // All three probes are recorded, the failed one included.
  EXPECT_EQ(e->probes().size(), 3u);
}

TEST(RecordingEnforcer, FailedApplyKeepsThePolicy) {
  auto log = std::make_shared<CallLog>();
  RecordingEnforcer g(log);
  netguard::Policy armed;
  armed.Enabled = true;
  armed.TunnelInterface = "utun4";
  EXPECT_TRUE(g.Apply(armed).ok());
  g.FailNextApply(1, Error::New("pfctl failed"));
  netguard::Policy other;
  // other is a default policy, so it logs as "disabled".
  EXPECT_FALSE(g.Apply(other).ok());
  EXPECT_EQ(g.Current(), armed);
  g.FailNextClear(1, Error::New("pfctl -d failed"));
  EXPECT_FALSE(g.Clear().ok());
  // The first Clear consumed the single scripted failure, so this one succeeds and resets the
  // policy.
  EXPECT_TRUE(g.Clear().ok());
  EXPECT_EQ(g.Current(), netguard::Policy{});
  EXPECT_EQ(g.applied(), (std::vector<netguard::Policy>{armed, other}));
  EXPECT_EQ(g.clears(), 2);
  EXPECT_EQ(log->Entries(),
            (std::vector<std::string>{"enforcer.Apply enabled", "enforcer.Apply disabled",
                                      "enforcer.Clear", "enforcer.Clear"}));
}

}  // namespace
}  // namespace qv::testsupport
