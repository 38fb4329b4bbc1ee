// A daemon on fakes for the path, relay and exit tests: a fake engine with chosen capabilities,
// the recording kill switch, a fake clock, a captured log, a scripted interface list, and peers
// made from short descriptions.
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
#include "platform/base/mutex.h"
#include "platform/log/logger.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/proc/runner.h"
#include "test/support/daemon_fakes.h"
#include "test/support/eventually.h"
#include "test/support/temp_dir.h"

namespace qv::daemon::pathtest {

using Access = DaemonTestAccess;

// A peer key that is the same in every run: n in its first byte.
inline types::Key PeerKey(uint8_t n) {
  std::array<uint8_t, types::Key::kSize> b{};
  b[0] = n;
  b[31] = 0x5a;
  return types::Key(b);
}

inline types::Node Peer(uint8_t n, std::string name, std::vector<std::string> endpoints,
                        std::string_view role = types::kRolePlain) {
  types::Node node;
  node.ID = "node-" + std::to_string(n);
  node.Name = std::move(name);
  node.Key = PeerKey(n);
  node.MeshIPs = {"100.64.0." + std::to_string(n)};
  node.Endpoints = std::move(endpoints);
  node.AllowedIPs = {"100.64.0." + std::to_string(n) + "/32"};
  node.Role = std::string(role);
  node.Online = true;
  return node;
}

using testsupport::Eventually;

class PathRig {
 public:
  explicit PathRig(uint32_t caps, std::function<void(Config&)> change = {})
      : engine(testsupport::NewFakeEngine(caps, calls)),
        enforcer(std::make_shared<testsupport::RecordingEnforcer>(calls)) {
    tools.SetPlatformUUID("6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4");
    Config cfg;
    cfg.CoordURL = "https://coord.example.test";
    cfg.StateDir = state.path();
    cfg.Logger = std::make_shared<log::Logger>(sink);
    cfg.clock = &clock;
    cfg.tools = std::make_shared<proc::ToolRunner>(tools.root(), real);
    cfg.Engine = engine;
    cfg.Enforcer = enforcer;
    cfg.listInterfaces = [this]() -> Result<std::vector<net::Interface>> {
      qv::MutexLock lock(ifaceMu);
      return interfaces;
    };
    cfg.lookupHost = [](const Context&, std::string_view host) -> Result<std::vector<net::IPAddr>> {
      return Error::New("lookup " + std::string(host) + ": no such host");
    };
    cfg.legacyProbe = legacyProbes.Func();
    if (change) change(cfg);
    auto made = New(std::move(cfg));
    if (!made.ok()) ADD_FAILURE() << made.error().message();
    d = std::move(*made);
  }

  // Makes netmap the last applied map without applying it.
  void SetMap(types::Netmap netmap) {
    auto lock = Access::LockMu(*d);
    Access::lastNetmap(*d) = std::move(netmap);
  }

  void SetInterfaces(Result<std::vector<net::Interface>> list) {
    qv::MutexLock lock(ifaceMu);
    interfaces = std::move(list);
  }

  std::vector<std::string> Lines(std::string_view with) const {
    std::vector<std::string> out;
    for (const std::string& l : sink->Lines()) {
      if (l.find(with) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::string PathType(const types::Key& key) {
    auto lock = Access::LockMu(*d);
    return Access::pathBook(*d).currentPathTypeLocked(key);
  }

  testsupport::TempDir state;
  macos::testing::ToolFolder tools;
  proc::RealRunner real;
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  FakeClock clock;
  std::shared_ptr<testsupport::CallLog> calls = std::make_shared<testsupport::CallLog>();
  std::shared_ptr<testsupport::FakeEngine> engine;
  std::shared_ptr<testsupport::RecordingEnforcer> enforcer;
  testsupport::RecordingLegacyProber legacyProbes;
  qv::Mutex ifaceMu;
  Result<std::vector<net::Interface>> interfaces = std::vector<net::Interface>{};
  std::unique_ptr<Daemon> d;
};

// A task of the daemon's on its own thread until the test ends it.
class Task {
 public:
  Task(Clock& clock, std::function<void(const Context&)> body)
      : cc_(WithCancel(Background(clock))), thread_([this, body] { body(cc_.ctx); }) {}
  ~Task() { Stop(); }
  void Stop() {
    cc_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  CancelContext cc_;
  std::thread thread_;
};

}  // namespace qv::daemon::pathtest

#include "internal/relay/client.h"
#include "test/fixtures/relay_server.h"

namespace qv::daemon::pathtest {

// A relay server in-process and the daemon's bridge over an admitted connection to it, as a
// successful ensureRelay leaves them; the bridge reports a lost connection to the daemon.
class RelayRig {
 public:
  RelayRig() {
    auto s = fixtures::RelayServer::Start("127.0.0.1:0", {});
    if (!s.ok()) ADD_FAILURE() << s.error().message();
    server = std::move(*s);
  }
  ~RelayRig() {
    run.cancel();
    if (server) server->Close();
  }

  void Connect(Daemon& d) {
    auto key = types::GenerateKey();
    ASSERT_TRUE(key.ok());
    auto c = relay::DialWithAdmission(Background(), server->Addr(), nullptr, {}, *key);
    ASSERT_TRUE(c.ok()) << c.error().message();
    std::shared_ptr<relay::Client> client(std::move(*c));
    auto bridge =
        magicsock::NewRelayBridge(run.ctx, client, net::AddrPort::MustParse("127.0.0.1:9"),
                                  Access::log(d), Access::relayLifeline(d).callback());
    auto lock = Access::LockMu(d);
    Access::relay(d).relayClient = client;
    Access::relay(d).bridge = bridge;
    Access::relay(d).relaySpec = server->Addr();
  }

  std::unique_ptr<fixtures::RelayServer> server;
  CancelContext run = WithCancel(Background());
};

}  // namespace qv::daemon::pathtest
