// The local API in front of a real daemon object (fake engine and kill switch): the status route
// serves exactly the daemon's own record, and a command's answer comes once the change is applied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/apply_test_rig.h"
#include "internal/daemon/localapi.h"
#include "platform/http/test_util.h"
#include "platform/json/codec.h"
#include "test/support/localapi_fake.h"

namespace qv::daemon {
namespace {

using applytest::Rig;
using ::testing::HasSubstr;
using testsupport::MakeMeshNode;
using testsupport::MeshNode;

// The daemon's own methods, and the fake's for the two it does not have yet.
class OnDaemon final : public LocalAPIDaemon {
 public:
  explicit OnDaemon(Daemon& d) : d_(d) {}
  daemon::Status Status() const override { return d_.Status(); }
  Error SetExit(std::string_view name) override { return d_.SetExit(name); }
  Error ClearExit() override { return d_.ClearExit(); }
  Error SetInternetFallback(bool enabled) override { return d_.SetInternetFallback(enabled); }
  Error SetSystemLocation(double lat, double lon) override {
    return rest_.SetSystemLocation(lat, lon);
  }
  std::optional<std::string> Resolve(std::string_view name) const override {
    return rest_.Resolve(name);
  }

 private:
  Daemon& d_;
  mutable testsupport::FakeLocalDaemon rest_;
};

struct Answer {
  int status = 0;
  std::string body;
};

Answer Exchange(http::Server& server, const std::string& method, const std::string& target) {
  std::string raw = http::testing::RawExchange(
      server, method + " " + target + " HTTP/1.1\r\nHost: localapi\r\nConnection: close\r\n\r\n");
  Answer a;
  if (raw.size() > 12) a.status = std::atoi(raw.substr(9, 3).c_str());
  size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  return a;
}

TEST(LocalAPIOnDaemon, StatusIsTheDaemonsRecordAndCommandsAnswerAfterTheChange) {
  MeshNode gw = MakeMeshNode("n-g", "gw", 3);
  gw.node.Role = "exit";
  gw.node.AllowedIPs = {"0.0.0.0/0"};
  MeshNode odd = MakeMeshNode("n-o", "<script>x</script>", 4);
  // An engine that probes itself: nothing is ever sent from the test.
  Rig rig({}, applytest::kDefaultCaps | testsupport::kCapProber);
  ASSERT_TRUE(rig.d);
  ASSERT_TRUE(rig.d->applyNetmap(rig.Map(1, {&gw, &odd})).ok());

  OnDaemon api(*rig.d);
  http::Mux mux = buildMux(api);
  http::Server server(serveHandler(mux.AsHandler()));

  Answer st = Exchange(server, "GET", "/localapi/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, json::Marshal(rig.d->Status()) + "\n");
  EXPECT_THAT(st.body, HasSubstr("\"name\":\"\\u003cscript\\u003ex\\u003c/script\\u003e\""));

  const size_t configs = rig.engine->reconfigures().size();
  Answer use = Exchange(server, "POST", "/localapi/exit/use?name=gw");
  EXPECT_EQ(use.status, 204);
  EXPECT_EQ(use.body, "");
  // Applied before the answer went out.
  EXPECT_EQ(rig.d->Status().SelectedExit, "gw");
  EXPECT_GT(rig.engine->reconfigures().size(), configs);
  EXPECT_THAT(Exchange(server, "GET", "/localapi/status").body,
              HasSubstr("\"selectedExit\":\"gw\""));

  struct Refused {
    const char* target;
    const char* body;
  } refused[] = {
      {"/localapi/exit/use?name=n-o",
       "no exit node matching \"n-o\" (use `quorvalen exit list`)\n"},
      {"/localapi/exit/use", "no exit node matching \"\" (use `quorvalen exit list`)\n"},
  };
  for (const auto& r : refused) {
    Answer a = Exchange(server, "POST", r.target);
    EXPECT_EQ(a.status, 400) << r.target;
    EXPECT_EQ(a.body, r.body) << r.target;
  }
  EXPECT_EQ(rig.d->Status().SelectedExit, "gw") << "a refused name changes nothing";

  EXPECT_EQ(Exchange(server, "POST", "/localapi/settings/internet-fallback?enabled=t").status, 204);
  EXPECT_TRUE(rig.d->Status().InternetFallback);
  EXPECT_EQ(Exchange(server, "POST", "/localapi/exit/clear").status, 204);
  EXPECT_EQ(rig.d->Status().SelectedExit, "");
}

}  // namespace
}  // namespace qv::daemon
