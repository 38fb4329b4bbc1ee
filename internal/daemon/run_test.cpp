// Run's start-up and shutdown on a fake clock: an engine that does not come up, the teardown
// order and its failures, the back-off between failed sessions, cancellation during a wait, the
// last-known-good map, shutdown against a map application in progress, and one clock for all
// (a run context on another is refused; the name server times its upstreams on it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/netmap_cache.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/testing/run_harness.h"
#include "internal/dns/message.h"
#include "internal/dns/test_messages.h"
#include "internal/types/test_key.h"
#include "platform/net/udp.h"
#include "test/support/daemon_fakes.h"
#include "test/support/recording_resolver.h"

namespace qv::daemon {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using testing::Harness;
using ::testing::HasSubstr;
using testsupport::RecordingResolver;

// Every failed control session logs this line once, so the number of matches counts the retries,
// and its backoff field shows the wait that was chosen.
constexpr std::string_view kRetry = "msg=\"control session ended, retrying\"";

// A port free for UDP on every address, with the next one free too (the probe responder's).
uint16_t FreePortPair() {
  for (int i = 0; i < 50; ++i) {
    auto a = net::ListenUDP(":0");
    if (!a.ok()) continue;
    const uint16_t p = a.value()->LocalAddr().Port();
    if (p == 65535) continue;
    auto b = net::ListenUDP(":" + std::to_string(p + 1));
    if (b.ok()) return p;
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

// True when a UDP bind to addr succeeds. The listener is not kept, so the teardown checks can use
// this to tell whether the daemon has let go of a socket.
bool Bindable(const std::string& addr) { return net::ListenUDP(addr).ok(); }

// With the first engine Up failing, Run returns that error while the state is still "Starting". It
// records nothing but engine.Up: no resolver takeover, no registration and no poll.
TEST(Run, AnEngineThatDoesNotComeUpEndsRunBeforeAnythingElse) {
  Harness h;
  auto resolver = std::make_shared<RecordingResolver>(h.calls);
  Config cfg = h.Base();
  cfg.KillSwitch = true;
  cfg.DNSAddr = "127.0.0.1:0";
  cfg.ManageResolv = true;
  cfg.resolverFactory = [resolver](auto&&...) { return resolver; };
  // Only the first Up call fails; the count of 1 limits the injected error to that call.
  h.engine->FailNext("Up", 1, Error::New("utun: no device"));
  h.Make(cfg);
  h.Start();
  Error err = h.WaitRun();
  EXPECT_EQ(err.message(), "utun: no device");
  EXPECT_EQ(h.State(), "Starting");
  EXPECT_THAT(h.calls->Entries(), ElementsAre("engine.Up"));
  EXPECT_EQ(h.coord->registrations(), 0u);
  EXPECT_TRUE(h.coord->Polls().empty());
}

// Runs once cleanly and once with a restore, an engine Down and a kill-switch clear all failing.
// The teardown must keep the same order either way, and each failure must be logged once.
TEST(Run, TeardownsRunLastArmedFirstAfterStoppedAndDespiteFailures) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "every teardown fails" : "clean");
    Harness h(testsupport::kCapInterfaceName);
    // The NAT entry checked below names this interface, so the NAT is set up on the engine's
    // reported device.
    h.engine->SetInterfaceName("utun7");
    auto resolver =
        std::make_shared<RecordingResolver>(h.calls, std::vector<std::string>{"192.0.2.53:53"});
    Config cfg = h.Base();
    cfg.ListenPort = FreePortPair();
    cfg.KillSwitch = true;
    // An exit node's map application switches the NAT on; shutdown switches it off.
    cfg.Role = "exit";
    cfg.EnableNAT = true;
    cfg.natFactory = [&h](auto&&...) {
      return std::make_unique<testsupport::RecordingNAT>(h.calls);
    };
    cfg.DisableDisco = false;
    cfg.EnableDiscoProbe = true;
    cfg.DNSAddr = "127.0.0.1:0";
    cfg.ManageResolv = true;
    cfg.resolverFactory = [resolver](auto&&...) { return resolver; };
    Daemon& d = h.Make(cfg);
    // This records the daemon's state at the moment Restore runs, so "state Stopped" coming first
    // proves the state is set before any teardown step.
    resolver->OnRestore([&] { h.calls->Add("state " + d.Status().State); });
    if (failing) {
      resolver->FailRestore(Error::New("scutil: busy"));
      h.engine->FailNext("Down", 1, Error::New("route: busy"));
      h.enforcer->FailNextClear(1, Error::New("pfctl: busy"));
    }
    h.Start();
    ASSERT_TRUE(h.WaitLines("msg=\"mesh up\"", 1));
    std::string dns;
    {
      // The dns fields belong to the daemon's mutex, so they are read only while it is held.
      auto lock = DaemonTestAccess::LockMu(d);
      ASSERT_TRUE(DaemonTestAccess::dns(d).dnsServer);
      dns = DaemonTestAccess::dns(d).dnsServer->LocalAddr().String();
      EXPECT_TRUE(DaemonTestAccess::dns(d).systemResolver);
      EXPECT_EQ(DaemonTestAccess::dns(d).dnsSystemUpstrms,
                std::vector<std::string>{"192.0.2.53:53"});
    }
    EXPECT_EQ(resolver->installed(), "127.0.0.1");
    // The name server is still bound to its address, so a second bind there must fail.
    EXPECT_FALSE(Bindable(dns));
    EXPECT_THAT(h.calls->EntriesWith("nat."), ElementsAre("nat.Enable 100.64.0.0/10 utun7"));
    // Cleared so that the list below holds only what the shutdown does.
    h.calls->Clear();

    // Stop ends Run by cancelling its context, so Run returns a cancellation rather than success.
    EXPECT_TRUE(h.Stop().IsCanceled());
    // This is the reverse of the arming order: resolver, then NAT, then engine, then kill switch.
    // The same list is expected in the failing pass, which shows that a failed step does not skip
    // the ones after it.
    EXPECT_THAT(h.calls->Entries(), ElementsAre("state Stopped", "resolver.Restore", "nat.Disable",
                                                "engine.Down", "enforcer.Clear"));
    EXPECT_EQ(h.State(), "Stopped");
    {
      auto lock = DaemonTestAccess::LockMu(d);
      EXPECT_FALSE(DaemonTestAccess::dns(d).systemResolver);
    }
    // The name server and both responders give their sockets back (a socket closed under its
    // reader is released once the reader has left).
    EXPECT_TRUE(Eventually([&] { return Bindable(dns); }, 2s));
    // ListenPort is the responder picked by FreePortPair, and ListenPort + 1 is the probe
    // responder.
    EXPECT_TRUE(Eventually([&] { return Bindable(":" + std::to_string(cfg.ListenPort)); }, 2s));
    EXPECT_TRUE(Eventually([&] { return Bindable(":" + std::to_string(cfg.ListenPort + 1)); }, 2s));
    // The NAT teardown never fails here, so only these three messages depend on the pass.
    EXPECT_EQ(h.Lines("msg=\"system resolver restore failed\"").size(), failing ? 1u : 0u);
    EXPECT_EQ(h.Lines("msg=\"kill switch teardown failed\"").size(), failing ? 1u : 0u);
    EXPECT_EQ(h.Lines("msg=\"engine down failed\"").size(), failing ? 1u : 0u);
  }
}

// Each case lists the resolver calls from start to end. Restore follows whenever Install was
// attempted, even a failed one. With an address that has no port, the name server does not start
// and no Install is made.
TEST(Run, ResolverTakeoverOnlyWithAPortAndRestoredEvenAfterAFailedInstall) {
  const struct {
    const char* name;
    std::string addr;
    bool install_fails;
    std::vector<std::string> want;  // resolver calls, start to end
  } cases[] = {
      // The system's upstreams are read before the takeover.
      {"takeover",
       "127.0.0.1:0",
       false,
       {"resolver.CurrentUpstreams", "resolver.Install 127.0.0.1", "resolver.Restore"}},
      {"failed flush after the service was changed",
       "127.0.0.1:0",
       true,
       {"resolver.CurrentUpstreams", "resolver.Install 127.0.0.1", "resolver.Restore"}},
      {"no port: server fails, no takeover", "127.0.0.1", false, {"resolver.CurrentUpstreams"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto resolver = std::make_shared<RecordingResolver>(h.calls);
    if (c.install_fails) resolver->FailInstall(Error::New("dscacheutil: flush failed"));
    Config cfg = h.Base();
    cfg.DNSAddr = c.addr;
    cfg.ManageResolv = true;
    cfg.resolverFactory = [resolver](auto&&...) { return resolver; };
    Daemon& d = h.Make(cfg);
    h.Start();
    ASSERT_TRUE(h.WaitLines("msg=\"mesh up\"", 1));
    {
      auto lock = DaemonTestAccess::LockMu(d);
      // A system resolver is kept only when Install succeeded. That is the plain takeover case,
      // the only one with a successful Install and more than one call.
      EXPECT_EQ(DaemonTestAccess::dns(d).systemResolver != nullptr,
                !c.install_fails && c.want.size() > 1);
    }
    EXPECT_TRUE(h.Stop().IsCanceled());
    // Map applications flush the cache through a resolver that took over; not looked at here.
    auto got = h.calls->EntriesWith("resolver.");
    // How many FlushCache calls there are depends on how many maps were applied, so they are
    // removed before the exact comparison.
    std::erase(got, "resolver.FlushCache");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(h.Lines("msg=\"resolv.conf takeover failed\"").size(), c.install_fails ? 1u : 0u);
  }
}

// Nine failed registrations double the wait from 1s up to 32s and then hold it there. The tenth
// session registers and then fails a poll, which puts the wait back to 1s and leaves the daemon
// Running.
TEST(Run, FailedSessionsBackOffToThirtyTwoSecondsAndARegistrationResetsIt) {
  Harness h;
  const std::vector<std::string> waits = {"1s",  "2s",  "4s",  "8s", "16s",
                                          "32s", "32s", "32s", "32s"};
  // Makes exactly waits.size() registrations fail, so the attempt after the last listed wait
  // succeeds.
  h.coord->FailNext("/v1/register", 502, "down", static_cast<int>(waits.size()));
  h.Make(h.Base());
  h.Start();
  // Tracks the wait the daemon should be asleep for, so the fake clock can be advanced by exactly
  // that much each round.
  Duration wait = 1s;
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.WaitLines(kRetry, i + 1));
    // Makes sure the daemon is blocked on the fake clock for this wait before the clock moves, so
    // the Advance below wakes it.
    ASSERT_TRUE(h.WaitSleeping(wait));
    EXPECT_THAT(h.Lines(kRetry)[i], HasSubstr("backoff=" + waits[i]));
    EXPECT_EQ(h.State(), "Starting");
    // The next registration succeeds, so a failing poll is set up to end that session. This gives
    // the tenth retry line checked after the loop.
    if (i + 1 == waits.size()) h.coord->FailNext("/v1/poll", 502, "down");
    h.clock.Advance(wait);
    // This mirrors the daemon's cap on the doubling. After 16s comes 32s, and since 32s is not
    // under 30s it stays at 32s, which matches the last four entries.
    if (wait < 30s) wait *= 2;
  }
  ASSERT_TRUE(h.WaitLines(kRetry, waits.size() + 1));
  ASSERT_TRUE(h.WaitSleeping(1s));
  EXPECT_THAT(h.Lines(kRetry).back(), HasSubstr("backoff=1s"));
  // The session that ended had registered, so the daemon stays Running and its wait starts again
  // at 1s.
  EXPECT_EQ(h.State(), "Running");
}

// Stops the daemon while it sleeps through its first 1s backoff. Run must return without the fake
// clock moving and without a second retry.
TEST(Run, CancellingDuringAWaitEndsRunAtOnce) {
  Harness h;
  h.coord->FailNext("/v1/register", 502, "down", 5);
  h.Make(h.Base());
  h.Start();
  ASSERT_TRUE(h.WaitLines(kRetry, 1));
  ASSERT_TRUE(h.WaitSleeping(1s));
  const Time before = h.clock.Now();
  EXPECT_TRUE(h.Stop().IsCanceled());
  EXPECT_EQ(h.clock.Now(), before);
  EXPECT_EQ(h.State(), "Stopped");
  EXPECT_EQ(h.Lines(kRetry).size(), 1u);
}

// Run is handed a context on the real clock while the daemon was built with the fake one. It must
// return an error before starting the engine.
TEST(Run, RefusesARunContextOnAnotherClock) {
  Harness h;
  Daemon& d = h.Make(h.Base());
  // The real clock, while the daemon is configured with the fake one.
  CancelContext other = WithCancel(Background());
  std::atomic<bool> returned{false};
  Error err;
  std::thread run([&] {
    err = d.Run(other.ctx);
    returned = true;
  });
  // Waits up to 5s of real time for Run to return by itself.
  const bool refused = Eventually([&] { return returned.load(); }, 5s);
  // Cancelling before the join lets the thread end even if Run went ahead, so a failing test
  // reports instead of hanging.
  other.cancel();
  run.join();
  ASSERT_TRUE(refused) << "Run went ahead on a second clock";
  EXPECT_THAT(err.message(), HasSubstr("not the configured clock"));
  EXPECT_TRUE(h.calls->EntriesWith("engine.Up").empty());
}

// Sends a query to the daemon's name server. The only upstream never replies, so the name server
// can answer only when its upstream deadline passes. Since that deadline is timed on the fake
// clock, moving the fake clock alone must bring a SERVFAIL reply.
TEST(Run, TheNameServerTimesItsUpstreamsOnTheDaemonsClock) {
  Harness h;
  // Hears the forwarded query and never answers.
  auto upstream = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(upstream.ok()) << upstream.error().message();
  Config cfg = h.Base();
  cfg.DNSAddr = "127.0.0.1:0";
  cfg.DNSUpstreams = {(*upstream)->LocalAddr().String()};
  Daemon& d = h.Make(cfg);
  h.Start();
  net::AddrPort server;
  // The name server is created after Run starts, so this polls under the mutex until it exists and
  // then takes its address.
  ASSERT_TRUE(Eventually([&] {
    auto lock = DaemonTestAccess::LockMu(d);
    if (!DaemonTestAccess::dns(d).dnsServer) return false;
    server = DaemonTestAccess::dns(d).dnsServer->LocalAddr();
    return true;
  }));
  auto client = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(client.ok()) << client.error().message();
  const Bytes query = dns::testing::MakeQuery(0x5151, "www.example.com", dns::kTypeA);
  ASSERT_TRUE((*client)->WriteTo(Background(), query, server).ok());
  Bytes buf(dns::kMaxMessage);
  {
    // The forward set its deadline before it sent, so once this arrives the deadline is armed.
    CancelContext heard = WithTimeout(Background(), 10s);
    ASSERT_TRUE((*upstream)->ReadFrom(heard.ctx, buf).ok()) << "the query was not forwarded";
  }
  // Moving the fake clock by the full upstream time-out expires the forward's deadline, which was
  // armed before the query reached the upstream.
  h.clock.Advance(dns::kUpstreamTimeout);
  // Well inside the time-out in real time, so a forward timed on the real clock still waits.
  CancelContext answered = WithTimeout(Background(), dns::kUpstreamTimeout * 2 / 3);
  auto got = (*client)->ReadFrom(answered.ctx, buf);
  ASSERT_TRUE(got.ok()) << "no answer once the daemon's clock passed the upstream time-out";
  auto reply = dns::ParseMessage(ByteView(buf.data(), got->n));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The reply carries the query's ID, so the client can match it to its query.
  EXPECT_EQ(reply->header.id, 0x5151);
  EXPECT_EQ(reply->header.rcode(), dns::kRcodeServFail);
}

// Saves a last-known-good map of version 7 for the daemon of h's state directory, with peer.
void SaveCachedMap(Harness& h, const Config& cfg, types::Node peer) {
  // Uses the same state directory the daemon will use, so the key loaded or created here is the
  // daemon's own node key, and Self.Key matches it.
  auto st = loadOrCreateState(h.state.path());
  ASSERT_TRUE(st.ok()) << st.error().message();
  types::Netmap cached;
  cached.Version = 7;
  cached.Self.ID = "node-0001";
  cached.Self.Key = st->PrivateKey.Public().value();
  cached.Self.MeshIPs = {"100.64.0.1"};
  peer.ID = "node-0002";
  // The peer gets a freshly generated key; its ID and key are overwritten whatever the caller
  // passed.
  peer.Key = types::testing::NewKey().Public().value();
  cached.Peers = {std::move(peer)};
  Error saved = saveCachedNetmap(h.state.path(), cfg.CoordURL, st->PrivateKey, "plain", cached);
  ASSERT_TRUE(saved.ok()) << saved.message();
}

// A cached map of version 7 is applied to the engine once at start-up, while registration is still
// failing, and is logged with its version and peer count.
TEST(Run, RestoresTheLastKnownGoodMapOnceBeforeRegistering) {
  Harness h;
  types::Node peer;
  peer.Name = "peer";
  peer.MeshIPs = {"100.64.0.2"};
  Config cfg = h.Base();
  SaveCachedMap(h, cfg, peer);
  // An ASSERT inside SaveCachedMap returns only from the helper, so the test has to check for a
  // fatal failure itself before going on.
  if (::testing::Test::HasFatalFailure()) return;
  // Three failed registrations keep the daemon in its retry loop, so only the cached map can have
  // reached the engine.
  h.coord->FailNext("/v1/register", 502, "down", 3);
  Daemon& d = h.Make(cfg);
  h.Start();
  ASSERT_TRUE(h.WaitLines(kRetry, 1));
  EXPECT_EQ(h.Lines("msg=\"restored data plane from last-known-good netmap\"").size(), 1u);
  EXPECT_THAT(h.Lines("msg=\"restored data plane")[0], HasSubstr("version=7 peers=1"));
  // A failed session after a committed map keeps the daemon running.
  EXPECT_EQ(h.State(), "Running");
  {
    auto lock = DaemonTestAccess::LockMu(d);
    // The cached map counts as the last applied map, with version 7; bootstrapNetmap is left at
    // version 0.
    EXPECT_EQ(DaemonTestAccess::bootstrapNetmap(d).Version, 0u);
    EXPECT_EQ(DaemonTestAccess::lastNetmap(d).Version, 7u);
  }
  // Exactly one engine reconfigure means the cached map was applied once and nothing was applied
  // on top of it.
  EXPECT_EQ(h.engine->reconfigures().size(), 1u);
}

// A stored exit choice arms the switch before anything else happens, from the last-known-good
// map's underlay, so a restart with the coordinator down lets nothing out.
TEST(Run, AStoredExitChoiceArmsTheSwitchFirst) {
  // The switch is armed first only when a stored exit choice exists and the internet fallback is
  // "false". When the fallback is on, or no exit is chosen, the engine comes up first and no
  // enabled policy comes before it.
  const struct {
    const char* name;
    const char* choice;
    const char* fallback;
    bool armed_first;
  } cases[] = {
      {"exit chosen", "gw", "false", true},
      {"internet fallback on", "gw", "true", false},
      {"no exit chosen", "", "false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(testsupport::kCapInterfaceName);
    h.state.WriteFile(kPreferredExitFile, c.choice);
    h.state.WriteFile(kInternetFallbackFile, c.fallback);
    types::Node gw;
    gw.Name = "gw";
    gw.Role = "exit";
    gw.Endpoints = {"198.51.100.2:41641"};
    Config cfg = h.Base();
    cfg.KillSwitch = true;
    SaveCachedMap(h, cfg, gw);
    if (::testing::Test::HasFatalFailure()) return;
    h.coord->FailNext("/v1/register", 502, "down", 3);
    Daemon& d = h.Make(cfg);
    h.Start();
    ASSERT_TRUE(h.WaitLines(kRetry, 1));
    const std::vector<std::string> calls = h.calls->Entries();
    ASSERT_FALSE(calls.empty());
    // Without arming first, any first policy that was applied must be a disabled one.
    if (!c.armed_first) {
      EXPECT_EQ(calls[0], "engine.Up");
      EXPECT_TRUE(h.enforcer->applied().empty() || !h.enforcer->applied()[0].Enabled);
      continue;
    }
    // The enabled policy comes before engine.Up, and no disabled policy follows it while
    // registration fails.
    EXPECT_EQ(calls[0], "enforcer.Apply enabled");
    EXPECT_THAT(calls, ::testing::Not(::testing::Contains("enforcer.Apply disabled")));
    const netguard::Policy first = h.enforcer->applied().at(0);
    // The tunnel endpoints come from the cached map's gw entry, because the coordinator cannot be
    // reached at this point.
    EXPECT_THAT(first.TunnelEndpoints, ElementsAre(net::AddrPort::MustParse("198.51.100.2:41641")));
    // The policy also lets control traffic out, so a later registration can get through the
    // switch.
    EXPECT_FALSE(first.ControlEndpoints.empty());
    EXPECT_TRUE(d.Status().KillSwitch);
    EXPECT_EQ(h.Lines("msg=\"kill switch armed for the stored exit choice\"").size(), 1u);
  }
}

// A map application blocked in the engine's reconfigure holds shutdown back until it finishes.
// After that, applyNetmap is refused with "daemon stopping" and reaches nothing.
TEST(Run, ShutdownWaitsForAnApplicationInProgressAndAdmitsNoneAfter) {
  Harness h;
  Daemon& d = h.Make(h.Base());
  h.Start();
  ASSERT_TRUE(h.WaitLines("msg=\"mesh up\"", 1));
  ASSERT_TRUE(h.WaitSleeping(1s));

  // Another task applies a map and the engine holds it there.
  types::Netmap later = DaemonTestAccess::lastNetmap(d);
  // Raising the version makes this map newer than the last applied one, so the application goes as
  // far as the engine.
  later.Version += 100;
  h.engine->HoldReconfigure();
  Error held = Error::New("unset");
  std::thread other([&] { held = d.applyNetmap(later); });
  ASSERT_TRUE(h.engine->WaitReconfigureHeld(1));
  // Cleared once the application is held, so the entries checked later are only those made after
  // this point.
  h.calls->Clear();

  std::thread stopper([&] { EXPECT_TRUE(h.Stop().IsCanceled()); });
  // Shutdown cannot pass the application: no teardown yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(h.calls->EntriesWith("engine.Down").empty());
  EXPECT_FALSE(h.Finished());
  h.engine->ReleaseReconfigure();
  other.join();
  stopper.join();
  EXPECT_TRUE(held.ok()) << held.message();
  // This base config has no kill switch, NAT or resolver takeover, so engine.Down is the whole
  // teardown.
  EXPECT_THAT(h.calls->Entries(), ElementsAre("engine.Down"));

  Error after = d.applyNetmap(later);
  EXPECT_EQ(after.message(), "daemon stopping");
  EXPECT_THAT(h.calls->Entries(), ElementsAre("engine.Down"));
}

// An exit selection held in the engine's reconfigure finishes before the teardown begins. A second
// selection after the shutdown is refused and makes no calls. The LeakChecker must find no
// violations along the way.
TEST(Run, ShutdownLetsAnExitCommandFinishThenRefusesTheNext) {
  Harness h;
  testsupport::LeakChecker checker(*h.engine, *h.enforcer, h.calls);
  types::Node exit;
  exit.Name = "gw";
  exit.Role = "exit";
  exit.Key = types::testing::NewKey().Public().value();
  exit.Endpoints = {"198.51.100.7:41641"};
  exit.AllowedIPs = {"0.0.0.0/0", "::/0"};
  h.coord->AddNode(exit);
  Config cfg = h.Base();
  cfg.KillSwitch = true;
  Daemon& d = h.Make(cfg);
  h.Start();
  ASSERT_TRUE(h.WaitLines("msg=\"mesh up\"", 1));
  ASSERT_TRUE(h.WaitSleeping(1s));

  // Tells the checker which tunnel endpoint the chosen exit uses.
  checker.SetExitEndpoints({net::AddrPort::MustParse("198.51.100.7:41641")});
  h.engine->HoldReconfigure();
  Error selected = Error::New("unset");
  std::thread command([&] { selected = d.SetExit("gw"); });
  ASSERT_TRUE(h.engine->WaitReconfigureHeld(1));
  std::thread stopper([&] { EXPECT_TRUE(h.Stop().IsCanceled()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(h.calls->EntriesWith("engine.Down").empty());
  EXPECT_FALSE(h.Finished());
  h.engine->ReleaseReconfigure();
  command.join();
  stopper.join();
  EXPECT_TRUE(selected.ok()) << selected.message();

  // The teardown came after the command's engine change, and nothing reached the engine or
  // the kill switch after it.
  const auto entries = h.calls->Entries();
  const auto down = std::find(entries.begin(), entries.end(), "engine.Down");
  ASSERT_NE(down, entries.end());
  // The held command's Reconfigure must come before engine.Down.
  EXPECT_NE(std::find(entries.begin(), down, "engine.Reconfigure"), down);
  // After the teardown starts, only the teardown itself reaches the engine or the kill switch.
  EXPECT_EQ(std::vector<std::string>(down, entries.end()),
            (std::vector<std::string>{"engine.Down", "enforcer.Clear"}));
  Error again = d.SetExit("gw");
  EXPECT_EQ(again.message(), "daemon stopping");
  // An unchanged count of entries means the refused command made no calls.
  EXPECT_EQ(h.calls->Entries().size(), entries.size());
  EXPECT_THAT(checker.Violations(), ::testing::IsEmpty());
}

// Destroys the daemon right after Run has returned, both when Up failed and after a stop. The
// responders' and the name server's tasks are joined during destruction.
TEST(Run, TheDaemonGoesAwayCleanlyRightAfterRun) {
  for (bool up_fails : {false, true}) {
    Harness h;
    Config cfg = h.Base();
    cfg.ListenPort = FreePortPair();
    cfg.DisableDisco = false;
    cfg.EnableDiscoProbe = true;
    cfg.DNSAddr = "127.0.0.1:0";
    if (up_fails) h.engine->FailNext("Up", 1, Error::New("no"));
    h.Make(cfg);
    h.Start();
    if (!up_fails) {
      ASSERT_TRUE(h.WaitLines("msg=\"mesh up\"", 1));
    }
    // When Up fails, Run ends by itself; otherwise it ends through Stop's cancellation.
    Error ran = up_fails ? h.WaitRun() : h.Stop();
    if (up_fails) {
      EXPECT_EQ(ran.message(), "no");
    } else {
      EXPECT_TRUE(ran.IsCanceled()) << ran.message();
    }
    // The responders' and the name server's tasks are joined here; the sanitizers see the rest.
    h.d.reset();
  }
}

}  // namespace
}  // namespace qv::daemon
