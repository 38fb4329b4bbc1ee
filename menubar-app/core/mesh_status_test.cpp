#include "menubar-app/core/mesh_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::app {
namespace {

// The least the app accepts; cases add to it or take from it by editing the text.
constexpr const char* kMinimal =
    R"({"state":"Running","self":{"name":"mac","meshIP":"100.64.0.1"},"activeExit":"",)"
    R"("killSwitch":false})";

MeshStatus minimalStatus() {
  MeshStatus s;
  s.state = "Running";
  s.selfNode = {.name = "mac", .meshIP = "100.64.0.1", .role = std::nullopt};
  return s;
}

// base with `from` replaced by `to` (which must occur).
std::string edit(std::string base, std::string_view from, std::string_view to) {
  const size_t at = base.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << from << " in " << base;
  } else {
    base.replace(at, from.size(), to);
  }
  return base;
}
std::string edit(std::string_view from, std::string_view to) { return edit(kMinimal, from, to); }
// base with extra members before its closing brace.
std::string plus(std::string base, std::string_view members) {
  base.insert(base.size() - 1, "," + std::string(members));
  return base;
}
std::string plus(std::string_view members) { return plus(kMinimal, members); }

struct DecodeCase {
  const char* name;
  std::string json;
  // A decoded record must equal this; none means decoding must fail.
  std::optional<MeshStatus> want;
  const char* errorHas = "";  // the failing key's path, for failures
};

MeshStatus with(void (*change)(MeshStatus&)) {
  MeshStatus s = minimalStatus();
  change(s);
  return s;
}

const Peer kLaptop{.name = "laptop",
                   .meshIP = "100.64.0.7",
                   .role = "exit",
                   .online = true,
                   .pathType = "direct",
                   .platform = "macOS",
                   .remoteAccessAllowed = true};
const Peer kPhone{.name = "phone",
                  .meshIP = "100.64.0.8",
                  .role = "plain",
                  .online = false,
                  .pathType = "-",
                  .platform = std::nullopt,
                  .remoteAccessAllowed = std::nullopt};
constexpr const char* kLaptopJSON =
    R"({"name":"laptop","meshIP":"100.64.0.7","keyShort":"ab12","role":"exit","online":true,)"
    R"("pathType":"direct","platform":"macOS","remoteAccessAllowed":true,"later":{"x":[1]}})";
constexpr const char* kPhoneJSON =
    R"({"name":"phone","meshIP":"100.64.0.8","role":"plain","online":false,"pathType":"-",)"
    R"("platform":null,"remoteAccessAllowed":null})";

std::vector<DecodeCase> decodeCases() {
  return {
      {"only the required keys", kMinimal, minimalStatus()},
      {"peers null", plus(R"("peers":null)"), minimalStatus()},
      {"peers empty", plus(R"("peers":[])"), minimalStatus()},
      {"selected exit absent takes the active one",
       edit(R"("activeExit":"")", R"("activeExit":"nyc")"),
       with([](MeshStatus& s) { s.activeExit = s.selectedExit = "nyc"; })},
      {"selected exit null takes the active one",
       plus(edit(R"("activeExit":"")", R"("activeExit":"nyc")"), R"("selectedExit":null)"),
       with([](MeshStatus& s) { s.activeExit = s.selectedExit = "nyc"; })},
      {"selected exit of its own", plus(R"("selectedExit":"ams")"),
       with([](MeshStatus& s) { s.selectedExit = "ams"; })},
      {"nulls of the defaulted keys",
       plus(R"("enrollmentRequired":null,"exitTrafficVerified":null,"internetFallback":null,)"
            R"("exitClients":null)"),
       minimalStatus()},
      {"fallback false is a value, not absence", plus(R"("internetFallback":false)"),
       with([](MeshStatus& s) { s.internetFallback = false; })},
      {"every optional key set",
       R"({"state":"Stopped","coordURL":"https://c.example","netmapVersion":7,)"
       R"("self":{"name":"mac","meshIP":"100.64.0.1","role":"subnet-router","keyShort":"ff",)"
       R"("online":true},"peers":[)" +
           std::string(kLaptopJSON) + "," + kPhoneJSON + "," + kLaptopJSON +
           R"(],"enrollmentRequired":true,"activeExit":"","exitTrafficVerified":true,)"
           R"("killSwitch":false,"internetFallback":true,"dns":"system",)"
           R"("exitClients":[{"name":"ipad","meshIP":"100.64.0.9","state":"active",)"
           R"("online":true,"lastSeen":"2026-01-02T03:04:05+09:00","extra":1}]})",
       with([](MeshStatus& s) {
         s.state = "Stopped";
         s.selfNode.role = "subnet-router";
         s.enrollmentRequired = s.exitTrafficVerified = true;
         s.internetFallback = true;
         s.peers = {kLaptop, kPhone, kLaptop};
         s.exitClients = {{.name = "ipad",
                           .meshIP = "100.64.0.9",
                           .state = "active",
                           .online = true,
                           .lastSeen = "2026-01-02T03:04:05+09:00"}};
       })},
      {"self role empty text is a value",
       edit(R"("meshIP":"100.64.0.1")", R"("meshIP":"100.64.0.1","role":"")"),
       with([](MeshStatus& s) { s.selfNode.role = ""; })},
      {"self role null", edit(R"("meshIP":"100.64.0.1")", R"("meshIP":"100.64.0.1","role":null)"),
       minimalStatus()},

      {"killSwitch missing", edit(R"(,"killSwitch":false)", ""), std::nullopt, "\"killSwitch\""},
      {"activeExit missing", edit(R"("activeExit":"",)", ""), std::nullopt, "\"activeExit\""},
      {"activeExit null", edit(R"("activeExit":"")", R"("activeExit":null)"), std::nullopt,
       "\"activeExit\""},
      {"self missing", edit(R"("self":{"name":"mac","meshIP":"100.64.0.1"},)", ""), std::nullopt,
       "\"self\""},
      {"self named selfNode", edit(R"("self":)", R"("selfNode":)"), std::nullopt, "\"self\""},
      {"state null", edit(R"("state":"Running")", R"("state":null)"), std::nullopt, "\"state\""},
      {"state key in other case", edit(R"("state":)", R"("State":)"), std::nullopt, "\"state\""},
      {"state a number", edit(R"("state":"Running")", R"("state":1)"), std::nullopt, "\"state\""},
      {"self name missing", edit(R"("name":"mac",)", ""), std::nullopt, "\"self.name\""},
      {"self meshIP a number", edit(R"("meshIP":"100.64.0.1")", R"("meshIP":100)"), std::nullopt,
       "\"self.meshIP\""},
      {"self not an object", edit(R"({"name":"mac","meshIP":"100.64.0.1"})", "[]"), std::nullopt,
       "\"self\""},
      {"killSwitch as text", edit(R"("killSwitch":false)", R"("killSwitch":"false")"), std::nullopt,
       "\"killSwitch\""},
      {"enrollmentRequired as text", plus(R"("enrollmentRequired":"true")"), std::nullopt,
       "\"enrollmentRequired\""},
      {"internetFallback a number", plus(R"("internetFallback":1)"), std::nullopt,
       "\"internetFallback\""},
      {"selectedExit a number", plus(R"("selectedExit":3)"), std::nullopt, "\"selectedExit\""},
      {"peers an object", plus(R"("peers":{})"), std::nullopt, "\"peers\""},
      {"a peer without pathType",
       plus(R"("peers":[)" + std::string(kLaptopJSON) +
            R"(,{"name":"p","meshIP":"100.64.0.2","role":"plain","online":true}])"),
       std::nullopt, "\"peers[1].pathType\""},
      {"a peer whose online is text",
       plus(R"("peers":[{"name":"p","meshIP":"100.64.0.2","role":"plain","online":"yes",)"
            R"("pathType":"-"}])"),
       std::nullopt, "\"peers[0].online\""},
      {"a peer key in other case",
       plus(R"("peers":[{"name":"p","meshIP":"100.64.0.2","role":"plain","Online":true,)"
            R"("pathType":"-"}])"),
       std::nullopt, "\"peers[0].online\""},
      {"a peer platform a number",
       plus(R"("peers":[{"name":"p","meshIP":"100.64.0.2","role":"plain","online":true,)"
            R"("pathType":"-","platform":5}])"),
       std::nullopt, "\"peers[0].platform\""},
      {"a peer null", plus(R"("peers":[null])"), std::nullopt, "\"peers[0]\""},
      {"an exit client without lastSeen",
       plus(R"("exitClients":[{"name":"c","meshIP":"100.64.0.3","state":"offline",)"
            R"("online":false}])"),
       std::nullopt, "\"exitClients[0].lastSeen\""},
      {"an exit client lastSeen null",
       plus(R"("exitClients":[{"name":"c","meshIP":"100.64.0.3","state":"offline",)"
            R"("online":false,"lastSeen":null}])"),
       std::nullopt, "\"exitClients[0].lastSeen\""},
      {"not an object", "[]", std::nullopt, "want object"},
      {"empty body", "", std::nullopt, "json"},
      {"truncated", std::string(kMinimal).substr(0, 20), std::nullopt, "json"},
  };
}

TEST(DecodeMeshStatus, DecodesTheWholeRecordOrNothing) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.json);
    auto got = decodeMeshStatus(c.json);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.errorHas), std::string::npos) << got.error().message();
    }
  }
}

TEST(DecodeMeshStatus, IdentityIsMeshAddressBarName) {
  auto got = decodeMeshStatus(
      plus(R"("peers":[)" + std::string(kLaptopJSON) + "," + kLaptopJSON +
           R"(],"exitClients":[{"name":"ipad","meshIP":"100.64.0.9","state":"active",)"
           R"("online":true,"lastSeen":"x"}])"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->peers.size(), 2u);
  EXPECT_EQ(got->peers[0].id(), "100.64.0.7|laptop");
  EXPECT_EQ(got->peers[0].id(), got->peers[1].id());
  EXPECT_EQ(got->exitClients.at(0).id(), "100.64.0.9|ipad");
}

TEST(DecodeMeshStatus, RefusesAnAnswerPastTheSizeBound) {
  // Padding is white space, so only the size tells the two apart.
  std::string atLimit = kMinimal;
  atLimit.append(kMaxStatusBytes - atLimit.size(), ' ');
  auto ok = decodeMeshStatus(atLimit);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, minimalStatus());

  auto over = decodeMeshStatus(atLimit + " ");
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().message().find("exceeds"), std::string::npos) << over.error().message();
}

// One row per kind of status and marker; unreachable is always disconnected, and whether the
// enrollment form shows does not depend on reachability at all.
TEST(ConnectionPhase, FollowsStatusMarkerAndReachability) {
  auto status = [](const char* state, bool enrollmentRequired) {
    MeshStatus s = minimalStatus();
    s.state = state;
    s.enrollmentRequired = enrollmentRequired;
    return std::optional<MeshStatus>(s);
  };
  using P = LocalConnectionPhase;
  struct Row {
    const char* name;
    std::optional<MeshStatus> status;
    bool enrolled;
    P reachablePhase;
    bool showEnrollment;
  };
  const Row rows[] = {
      {"no status, no marker", std::nullopt, false, P::enrollment, true},
      {"no status, marker", std::nullopt, true, P::connecting, false},
      {"running", status("Running", false), false, P::connected, false},
      {"running, marker", status("Running", false), true, P::connected, false},
      {"running but enrollment required", status("Running", true), true, P::enrollment, true},
      {"stopped, enrollment required", status("Stopped", true), false, P::enrollment, true},
      {"lower-case running", status("running", false), true, P::connecting, false},
      {"starting", status("Starting", false), false, P::connecting, false},
      {"stopped", status("Stopped", false), true, P::connecting, false},
      {"empty state", status("", false), true, P::connecting, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(localConnectionPhase(r.status, true, r.enrolled), r.reachablePhase);
    EXPECT_EQ(localConnectionPhase(r.status, false, r.enrolled), P::disconnected);
    EXPECT_EQ(shouldShowEnrollment(r.status, r.enrolled), r.showEnrollment);
  }
}

}  // namespace
}  // namespace qv::app
