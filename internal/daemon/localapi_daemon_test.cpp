// The local API in front of a real daemon object (with a fake engine): the status route serves
// exactly the daemon's own record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon.h"
#include "internal/daemon/localapi.h"
#include "platform/http/test_util.h"
#include "platform/json/codec.h"
#include "platform/log/logger.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/proc/command.h"
#include "test/support/daemon_fakes.h"
#include "test/support/localapi_fake.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using ::testing::HasSubstr;

// Status from the real daemon; the commands it does not offer yet come from the fake.
class StatusFromDaemon final : public LocalAPIDaemon {
 public:
  explicit StatusFromDaemon(const Daemon& d) : d_(d) {}
  daemon::Status Status() const override { return d_.Status(); }
  Error SetExit(std::string_view name) override { return rest_.SetExit(name); }
  Error ClearExit() override { return rest_.ClearExit(); }
  Error SetInternetFallback(bool enabled) override { return rest_.SetInternetFallback(enabled); }
  Error SetSystemLocation(double lat, double lon) override {
    return rest_.SetSystemLocation(lat, lon);
  }
  std::optional<std::string> Resolve(std::string_view name) const override {
    return rest_.Resolve(name);
  }

 private:
  const Daemon& d_;
  mutable testsupport::FakeLocalDaemon rest_;
};

TEST(LocalAPIDaemon, StatusRouteServesTheDaemonsRecord) {
  testsupport::TempDir state("qv-lapi-daemon");
  macos::testing::ToolFolder tools;
  tools.SetPlatformUUID("6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4");
  FakeClock clock;
  static proc::RealRunner real;
  Config cfg;
  cfg.CoordURL = "https://coord.example.test";
  cfg.StateDir = state.path();
  cfg.Logger = std::make_shared<log::Logger>(std::make_shared<log::CaptureSink>());
  cfg.clock = &clock;
  cfg.tools = std::make_shared<proc::ToolRunner>(tools.root(), real);
  cfg.Engine = testsupport::NewFakeEngine(0);
  auto d = New(cfg);
  ASSERT_TRUE(d.ok()) << d.error().message();
  {
    auto lock = DaemonTestAccess::LockMu(**d);
    Status& s = DaemonTestAccess::status(**d);
    s.Version = 12;
    s.Peers = {PeerStatus{.Name = "<script>x</script>",
                          .MeshIP = "100.64.0.2",
                          .Role = "exit",
                          .PathType = "direct"}};
    s.ActiveExit = "<script>x</script>";
  }
  (*d)->setState(kStateRunning);

  StatusFromDaemon api(**d);
  http::Mux mux = buildMux(api);
  http::Server server(serveHandler(mux.AsHandler()));
  std::string raw = http::testing::RawExchange(
      server, "GET /localapi/status HTTP/1.1\r\nHost: localapi\r\nConnection: close\r\n\r\n");
  std::string want = json::Marshal((*d)->Status()) + "\n";
  EXPECT_THAT(raw, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(raw, HasSubstr("Content-Type: application/json\r\n"));
  ASSERT_GE(raw.size(), want.size());
  EXPECT_EQ(raw.substr(raw.size() - want.size()), want);
  EXPECT_THAT(want, HasSubstr("\"state\":\"Running\""));
  EXPECT_THAT(want, HasSubstr("\\u003cscript\\u003e"));
}

}  // namespace
}  // namespace qv::daemon
