// A daemon under test with everything it is handed faked or in-process: a fake clock, a state
// folder, the fake engine and kill switch on one call log, a command runner that knows only
// ioreg (so port mapping finds no gateway and sends nothing), a fixed interface listing and the
// coordination fixture on 127.0.0.1. Run goes on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/daemon/daemon.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/log/logger.h"
#include "platform/proc/runner.h"
#include "test/fixtures/coord_server.h"
#include "test/support/daemon_fakes.h"
#include "test/support/eventually.h"
#include "test/support/temp_dir.h"

namespace qv::daemon::testing {

using namespace std::chrono_literals;

// The one interface the fake listing reports; loopback is listed too, and never advertised.
inline constexpr const char* kLanAddr = "192.0.2.10";

inline std::vector<net::Interface> FakeInterfaces() {
  net::Interface lo{.name = "lo0",
                    .index = 1,
                    .flags = net::kFlagUp | net::kFlagLoopback,
                    .mtu = 16384,
                    .addrs = {net::IPPrefix::MustParse("127.0.0.1/8")}};
  net::Interface en{.name = "en0",
                    .index = 2,
                    .flags = net::kFlagUp | net::kFlagRunning,
                    .mtu = 1500,
                    .addrs = {net::IPPrefix::MustParse("192.0.2.10/24")}};
  return {lo, en};
}

using testsupport::Eventually;

struct Harness {
  FakeClock clock;
  testsupport::TempDir state{"qv-daemon-run"};
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  std::shared_ptr<testsupport::CallLog> calls = std::make_shared<testsupport::CallLog>();
  std::shared_ptr<testsupport::FakeEngine> engine;
  std::shared_ptr<testsupport::RecordingEnforcer> enforcer =
      std::make_shared<testsupport::RecordingEnforcer>(calls);
  std::shared_ptr<proc::FakeRunner> tools = std::make_shared<proc::FakeRunner>();
  // Stands in for the daemon's own disco probe, which would send to the maps' endpoints.
  testsupport::RecordingLegacyProber legacyProber;
  std::unique_ptr<fixtures::CoordServer> coord;
  std::unique_ptr<Daemon> d;

  // The daemon, its logger and the fixture run on run_clock: the fake clock unless told.
  Clock* run_clock;

  explicit Harness(uint32_t caps = testsupport::kCapNone, Duration poll_timeout = 0s,
                   Clock* real = nullptr)
      // The engine always probes itself: without it the daemon would probe from a socket of
      // its own, sending to the test maps' endpoints.
      : engine(testsupport::NewFakeEngine(caps | testsupport::kCapProber, calls)),
        run_clock(real ? real : &clock) {
    tools->Script({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"},
                  {.output = "  \"IOPlatformUUID\" = \"6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4\"\n"});
    fixtures::CoordServerOptions opt;
    opt.poll_timeout = poll_timeout;
    opt.clock = run_clock;
    auto c = fixtures::CoordServer::Start("127.0.0.1:0", opt);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) coord = std::move(*c);
  }

  ~Harness() {
    (void)Stop();
    d.reset();
    if (coord) coord->Close();
  }

  Config Base() {
    Config cfg;
    cfg.CoordURL = coord ? coord->URL() : "http://127.0.0.1:1";
    cfg.StateDir = state.path();
    cfg.Hostname = "laptop";
    cfg.ListenPort = 41641;
    cfg.DisableDisco = true;
    cfg.Engine = engine;
    cfg.Enforcer = enforcer;
    cfg.Logger = std::make_shared<log::Logger>(
        sink, log::Options{.level = log::Level::kDebug, .clock = run_clock, .utc_offset = {}});
    cfg.clock = run_clock;
    cfg.tools = tools;
    cfg.legacyProbe = legacyProber.Func();
    cfg.listInterfaces = [] { return Result<std::vector<net::Interface>>(FakeInterfaces()); };
    return cfg;
  }

  // New with cfg; the test fails when it does not succeed.
  Daemon& Make(Config cfg) {
    auto made = New(std::move(cfg));
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (made.ok()) d = std::move(*made);
    return *d;
  }

  void Start() {
    auto c = WithCancel(Background(*run_clock));
    run_ctx_ = c.ctx;
    cancel_ = c.cancel;
    finished_ = std::make_shared<std::atomic<bool>>(false);
    runner_ = std::thread([this, ctx = c.ctx, done = finished_] {
      run_err_ = d->Run(ctx);
      done->store(true);
    });
  }

  bool Finished() const { return finished_ && finished_->load(); }

  // Cancels the run context and waits for Run; its result.
  Error Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    return run_err_;
  }

  // Waits for Run to return by itself (real time, at most limit).
  Error WaitRun(std::chrono::milliseconds limit = 10s) {
    EXPECT_TRUE(Eventually([&] { return Finished(); }, limit)) << "Run did not return";
    if (Finished() && runner_.joinable()) runner_.join();
    return run_err_;
  }

  std::vector<std::string> Lines(std::string_view with) const {
    std::vector<std::string> out;
    for (const std::string& l : sink->Lines()) {
      if (l.find(with) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool WaitLines(std::string_view with, size_t n, std::chrono::milliseconds limit = 10s) const {
    return Eventually([&] { return Lines(with).size() >= n; }, limit);
  }
  // Waits until the daemon sleeps in a timer due after exactly `after` (and reports what the
  // clock holds when it does not).
  ::testing::AssertionResult WaitSleeping(Duration after,
                                          std::chrono::milliseconds limit = 10s) const {
    auto has = [&] {
      for (Duration p : clock.PendingDelays()) {
        if (p == after) return true;
      }
      return false;
    };
    if (Eventually(has, limit)) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "no timer due in " << after.count() << " ns; have";
    for (Duration p : clock.PendingDelays()) r << " " << p.count();
    return r;
  }

  std::string State() const { return d->Status().State; }

 private:
  Context run_ctx_;
  CancelFunc cancel_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread runner_;
  Error run_err_;
};

}  // namespace qv::daemon::testing
