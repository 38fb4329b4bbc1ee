// The local API in front of a real daemon object (fake engine and kill switch): the status route
// serves exactly the daemon's own record, a command's answer comes once the change is applied, and
// location and names reach the daemon's own lookups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/apply_test_rig.h"
#include "internal/daemon/localapi.h"
#include "internal/daemon/status/mesh.h"
#include "internal/daemon/status/status_json.h"
#include "internal/dns/zone.h"
#include "platform/http/test_util.h"
#include "platform/json/codec.h"

namespace qv::daemon {
namespace {

using applytest::Rig;
using ::testing::HasSubstr;
using testsupport::MakeMeshNode;
using testsupport::MeshNode;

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

  http::Mux mux = buildMux(*rig.d);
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

  // Location and names go to the daemon's region lookup and name zone.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/localapi/location/system?latitude=52.52&longitude=13.405", 204, ""},
      {"/localapi/location/system?latitude=NaN&longitude=0", 400, "invalid system location\n"},
      {"/localapi/location/system?latitude=inf&longitude=0", 400, "invalid system location\n"},
      {"/localapi/location/system?latitude=x&longitude=0", 400,
       "valid latitude and longitude are required\n"},
  };
  for (const auto& c : cases) {
    Answer a = Exchange(server, "POST", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  const std::string gw_name = dns::Zone(std::string(kMeshDomain)).FQDN(gw.node.Name, gw.node.User);
  auto ip = rig.d->Resolve(gw_name);
  ASSERT_TRUE(ip.has_value()) << gw_name;
  Answer found = Exchange(server, "GET", "/localapi/resolve?name=" + gw_name);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, "{\"ip\":\"" + *ip + "\"}\n");
  Answer missing = Exchange(server, "GET", StrCat("/localapi/resolve?name=nobody.", kMeshDomain));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "NXDOMAIN\n");
}

}  // namespace
}  // namespace qv::daemon
