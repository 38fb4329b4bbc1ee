// The app's decoder against statuses written by the daemon's own encoder: whatever the daemon
// writes, including each key it leaves out, must decode to the record it stands for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/status/status.h"
#include "internal/daemon/status/status_json.h"
#include "menubar-app/core/mesh_status.h"

namespace qv::app {
namespace {

// What the app should read from a daemon record, written out by hand.
Peer appPeer(const daemon::PeerStatus& p) {
  return {.name = p.Name,
          .meshIP = p.MeshIP,
          .role = p.Role,
          .online = p.Online,
          .pathType = p.PathType,
          .platform = p.Platform.empty() ? std::nullopt : std::optional(p.Platform),
          .remoteAccessAllowed = p.RemoteAccessAllowed ? std::optional(true) : std::nullopt};
}

MeshStatus appStatus(const daemon::Status& d) {
  MeshStatus s;
  s.state = d.State;
  s.enrollmentRequired = d.EnrollmentRequired;
  s.selfNode = {.name = d.Self.Name, .meshIP = d.Self.MeshIP, .role = d.Self.Role};
  for (const auto& p : d.Peers) s.peers.push_back(appPeer(p));
  s.activeExit = d.ActiveExit;
  s.selectedExit = d.SelectedExit.empty() ? d.ActiveExit : d.SelectedExit;
  s.exitTrafficVerified = d.ExitTrafficVerified;
  s.killSwitch = d.KillSwitch;
  s.internetFallback = d.InternetFallback;
  for (const auto& c : d.ExitClients) {
    s.exitClients.push_back({.name = c.Name,
                             .meshIP = c.MeshIP,
                             .state = c.State,
                             .online = c.Online,
                             .lastSeen = FormatRFC3339Nano(c.LastSeen)});
  }
  return s;
}

OffsetTime at(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : OffsetTime{};
}

daemon::Status base() {
  daemon::Status s;
  s.State = std::string(daemon::kStateRunning);
  s.CoordURL = "https://coord.example";
  s.Version = 12;
  s.Self = {.Name = "mac", .MeshIP = "100.64.0.1", .KeyShort = "aa11", .Role = "plain"};
  s.DNS = "system";
  return s;
}

daemon::PeerStatus peer(std::string name, std::string ip, std::string platform, bool remote) {
  return {.Name = std::move(name),
          .MeshIP = std::move(ip),
          .KeyShort = "bb22",
          .Role = "exit",
          .Platform = std::move(platform),
          .RemoteAccessAllowed = remote,
          .Online = true,
          .PathType = std::string(daemon::kPathRelay)};
}

struct ContractCase {
  const char* name;
  daemon::Status record;
  std::vector<std::string> present;  // keys the written text must hold
  std::vector<std::string> omitted;  // and must not
};

std::vector<ContractCase> contractCases() {
  std::vector<ContractCase> cases;
  {
    daemon::Status s = base();
    s.State = std::string(daemon::kStateStarting);
    s.Self.Role = "";
    cases.push_back(
        {"no peers: peers written as null",
         s,
         {R"("peers":null)"},
         {R"("selectedExit")", R"("exitClients")", R"("platform")", R"("remoteAccessAllowed")"}});
  }
  {
    daemon::Status s = base();
    s.Peers = {peer("nyc", "100.64.0.5", "linux", true), peer("ams", "100.64.0.6", "", false)};
    s.Peers[1].Online = false;
    s.Peers[1].PathType = std::string(daemon::kPathNone);
    s.ActiveExit = s.SelectedExit = "nyc";
    s.ExitTrafficVerified = true;
    s.KillSwitch = true;
    s.InternetFallback = true;
    cases.push_back({"an exit in use, fallback on",
                     s,
                     {R"("selectedExit":"nyc")", R"("platform":"linux")",
                      R"("remoteAccessAllowed":true)", R"("internetFallback":true)"},
                     {R"("exitClients")"}});
  }
  {
    daemon::Status s = base();
    s.Peers = {peer("nyc", "100.64.0.5", "", false)};
    s.SelectedExit = "nyc";  // chosen, not yet active
    s.EnrollmentRequired = true;
    cases.push_back({"an exit selected but not active",
                     s,
                     {R"("activeExit":"")", R"("selectedExit":"nyc")"},
                     {R"("platform")", R"("remoteAccessAllowed")", R"("exitClients")"}});
  }
  {
    daemon::Status s = base();
    s.Self.Role = "exit";
    s.ExitClients = {
        {.Name = "phone",
         .MeshIP = "100.64.0.9",
         .State = std::string(daemon::kClientActive),
         .Online = true,
         .LastSeen = at("2026-03-01T10:00:00.12+09:00")},
        {.Name = "old",
         .MeshIP = "100.64.0.10",
         .State = std::string(daemon::kClientOffline),
         .Online = false,
         .LastSeen = OffsetTime{}},  // the map had none
    };
    cases.push_back({"exit clients of this node",
                     s,
                     {R"("exitClients":[)", R"("internetFallback":false)"},
                     {R"("selectedExit")", R"("peers":[)"}});
  }
  return cases;
}

TEST(StatusContract, WhatTheDaemonWritesDecodes) {
  for (const ContractCase& c : contractCases()) {
    SCOPED_TRACE(c.name);
    const std::string text = json::Marshal(c.record);
    SCOPED_TRACE(text);
    for (const auto& key : c.present) EXPECT_NE(text.find(key), std::string::npos) << key;
    for (const auto& key : c.omitted) EXPECT_EQ(text.find(key), std::string::npos) << key;
    auto got = decodeMeshStatus(text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, appStatus(c.record));
  }
}

}  // namespace
}  // namespace qv::app
