/*
 * Tests for New, the daemon constructor, and for helpers it uses. Each case builds a Host, takes
 * its base Config, changes something, and then checks either the exact refusal message or what the
 * new Daemon holds through DaemonTestAccess. Several tests start a daemon, destroy it with reset
 * and start another on the same state directory, to check what persists there: node key, lock,
 * secrets store, cached netmap. The coordinator-client tests cover how a URL and front door become
 * a dial address and server name, which names select a transport, and a registration through an
 * obfs front door. The state tests lock the daemon's mutex before touching its fields.
 */
#include "internal/daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/daemon/coord_client.h"
#include "internal/daemon/listen_port.h"
#include "internal/daemon/netmap_cache.h"
#include "internal/daemon/secret_store.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/status/status_json.h"
#include "internal/daemon/test_host.h"
#include "internal/netguard/enforcer.h"
#include "internal/transport/obfs.h"
#include "internal/wgengine/stub_engine.h"
#include "platform/json/codec.h"
#include "platform/log/logger.h"
#include "platform/macos/testing/tool_folder.h"
#include "test/fixtures/coord_server.h"
#include "test/support/daemon_fakes.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadFile;
using testsupport::TempDir;

using daemontest::Host;

// Each case changes a base configuration that New otherwise accepts. The cases that change two
// things check which check New reports first: the URL before the state directory, and the state
// directory before the role.
TEST(New, RefusesBadConfigurationsWithTheFirstFailingStep) {
  const struct {
    const char* name;
    std::function<void(Config&, Host&)> change;
    std::string want;  // the whole message, or its beginning when it ends in "*"
  } cases[] = {
      {"ftp scheme", [](Config& c, Host&) { c.CoordURL = "ftp://coord.example.test"; },
       R"(invalid coord URL "ftp://coord.example.test": expected http(s)://host)"},
      {"https without host", [](Config& c, Host&) { c.CoordURL = "https:///base"; },
       R"(invalid coord URL "https:///base": expected http(s)://host)"},
      {"address without scheme", [](Config& c, Host&) { c.CoordURL = "127.0.0.1:8080"; },
       R"(invalid coord URL "127.0.0.1:8080": expected http(s)://host)"},
      {"host:port without scheme", [](Config& c, Host&) { c.CoordURL = "localhost:8080"; },
       R"(invalid coord URL "localhost:8080": expected http(s)://host)"},
      {"escaped in the message", [](Config& c, Host&) { c.CoordURL = "x\n\"y"; },
       R"(invalid coord URL "x\n\"y": expected http(s)://host)"},
      {"no state directory", [](Config& c, Host&) { c.StateDir = ""; },
       "state directory is required"},
      {"role in capitals", [](Config& c, Host&) { c.Role = "Exit"; },
       R"(invalid node role "Exit")"},
      {"routes on an exit",
       [](Config& c, Host&) {
         c.Role = "exit";
         c.AdvertiseRoutes = {"10.0.0.0/8"};
       },
       "advertise-routes requires the subnet-router role"},
      {"routes on the default role", [](Config& c, Host&) { c.AdvertiseRoutes = {"10.0.0.0/8"}; },
       "advertise-routes requires the subnet-router role"},
      {"bad URL before missing state directory",
       [](Config& c, Host&) {
         c.CoordURL = "ftp://h";
         c.StateDir = "";
       },
       R"(invalid coord URL "ftp://h": expected http(s)://host)"},
      {"missing state directory before bad role",
       [](Config& c, Host&) {
         c.StateDir = "";
         c.Role = "router";
       },
       "state directory is required"},
      {"ioreg failing",
       [](Config&, Host& h) {
         // The ioreg call is registered to exit 1, so reading the machine identity fails; only the
         // prefix of the message is pinned.
         h.tools.Add({.argv = {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"},
                      .stderr_text = "ioreg: no access\n",
                      .exit = 1});
       },
       "load physical machine identity: *"},
      {"unreadable node key",
       [](Config&, Host& h) { h.state.WriteFile("node.key", "not a key\n"); },
       "invalid device key *"},
  };
  // Each case gets its own Host, so no state directory, key or tool log carries over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    Config cfg = h.Base();
    c.change(cfg, h);
    auto d = New(cfg);
    ASSERT_FALSE(d.ok());
    // A trailing "*" is cut off and the rest compared as a prefix, so "invalid device key *" pins
    // nothing after the key text.
    if (c.want.ends_with("*")) {
      EXPECT_THAT(d.error().message(), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(d.error().message(), c.want);
    }
  }
}

// New fills in what the configuration leaves open: an empty role becomes "plain", a zero port is
// derived from the node key, and a null Engine, Enforcer or lookupHost gets a default.
TEST(New, CompletesTheConfiguration) {
  const struct {
    const char* name;
    std::string url;
    std::string role;
    uint16_t port;
    std::string want_role;
  } cases[] = {
      {"empty role is plain, derived port", "https://coord.example.test", "", 0, "plain"},
      {"scheme in capitals", "HTTPS://coord.example.test", "exit", 0, "exit"},
      {"given port kept", "http://127.0.0.1:8080", "subnet-router", 4242, "subnet-router"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    Config cfg = h.Base();
    cfg.CoordURL = c.url;
    cfg.Role = c.role;
    cfg.ListenPort = c.port;
    // Clearing these makes New choose its own; the checks below expect the stub engine and
    // enforcer, and that the daemon's engine and guard are the very objects stored in its
    // configuration.
    cfg.Engine = nullptr;
    cfg.Enforcer = nullptr;
    cfg.lookupHost = nullptr;
    auto d = New(cfg);
    ASSERT_TRUE(d.ok()) << d.error().message();
    Daemon& dd = **d;
    const Config& got = DaemonTestAccess::cfg(dd);
    EXPECT_EQ(got.Role, c.want_role);
    // With port 4242 the port stays; with 0, as in the first two cases, it comes from
    // deviceListenPort of the public key, so the expected value is computed, not written out.
    EXPECT_EQ(got.ListenPort, c.port != 0 ? c.port : deviceListenPort(dd.PublicKey()));
    EXPECT_NE(dynamic_cast<wgengine::StubEngine*>(got.Engine.get()), nullptr);
    EXPECT_NE(dynamic_cast<netguard::StubEnforcer*>(got.Enforcer.get()), nullptr);
    EXPECT_EQ(DaemonTestAccess::engine(dd), got.Engine);
    EXPECT_EQ(DaemonTestAccess::guard(dd), got.Enforcer);
    EXPECT_EQ(got.CoordURL, c.url) << "kept exactly as configured";
    EXPECT_TRUE(got.tools && got.resolverFactory && got.natFactory && got.listInterfaces &&
                got.lookupHost);
    EXPECT_EQ(DaemonTestAccess::zone(dd)->Suffix(), "quorvalen.internal");
    // A new daemon reports Stopped before anything runs.
    EXPECT_EQ(dd.Status().State, "Stopped");

    // The key is the one stored: a second start reads it back.
    const types::Key key = dd.PublicKey();
    EXPECT_FALSE(key.IsZero());
    // Destroying the first daemon before the second New lets the second take the same state
    // directory and read back the stored key.
    d->reset();
    auto again = New(cfg);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ((*again)->PublicKey(), key);
  }
}

// A second daemon on a directory in use is refused before it reads or changes anything there or
// runs any tool, and the first keeps the directory; once the first is gone it is free again.
TEST(New, OneDaemonPerStateDirectory) {
  Host h;
  auto first = New(h.Base());
  ASSERT_TRUE(first.ok()) << first.error().message();
  const types::Key key = (*first)->PublicKey();
  // Snapshot of every file in the state directory by name and content, used to show that refused
  // starts change nothing there.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(h.state.path())) {
      out[e.path().filename().string()] = ReadFile(e.path().string());
    }
    return out;
  };
  const auto before = files();
  // The first daemon's lock file must exist before the refusals are tried.
  ASSERT_EQ(before.count("quorvalend.lock"), 1u);
  // Clearing the tool log means any argv seen afterwards came from the refused attempts.
  h.tools.ClearLog();

  // The same directory under other names: the lock is on the file, not on the path's text.
  TempDir links;
  const std::filesystem::path dir(h.state.path());
  const std::string via_link = links.File("parent");
  // A symlink to the parent gives a path whose text differs but reaches the same directory.
  std::filesystem::create_directory_symlink(dir.parent_path(), via_link);
  const std::string linked = via_link + "/" + dir.filename().string();
  const struct {
    const char* name;
    std::string dir;
    std::string shown;
  } cases[] = {
      {"as configured", h.state.path(), h.state.path()},
      {"trailing slashes", h.state.path() + "//", h.state.path()},
      {"through a link to its parent", linked, linked},
  };
  // The message drops trailing slashes but shows the linked path as given, unresolved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = h.Base();
    cfg.StateDir = c.dir;
    auto second = New(cfg);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "state directory " + c.shown + " is in use by another quorvalend");
  }
  EXPECT_TRUE(h.tools.argvs().empty()) << "no tool runs for a refused daemon";
  EXPECT_EQ(files(), before);
  EXPECT_EQ((*first)->PublicKey(), key);

  // The lock file stays behind and does not block the next daemon.
  first->reset();
  auto next = New(h.Base());
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ((*next)->PublicKey(), key);
}

// A secrets store that does not open stops the start (the secrets may still open under the
// right key), names the file and how to start without it, and is left as it was.
TEST(New, ASecretsStoreThatDoesNotOpenStopsTheStartAndSaysHowToRecover) {
  Host h;
  ASSERT_TRUE(New(h.Base()).ok());  // makes the node key
  auto other = types::GenerateKey();
  ASSERT_TRUE(other.ok());
  // The secrets are written under a freshly generated key rather than the one New uses, so the
  // next start cannot authenticate them.
  ASSERT_TRUE(savePQSecrets(h.state.path(), {{"peer-1", {"hash", "key"}}}, *other).ok());
  const std::string path = h.state.File(kSecretStoreFile);
  const std::string stored = ReadFile(path);

  auto d = New(h.Base());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(),
            path + ": decrypt PQ session secrets: crypto: message authentication failed; move " +
                path + " away to start without it; peers re-establish post-quantum sessions");
  // The refused start leaves the file byte for byte as it was.
  EXPECT_EQ(ReadFile(path), stored);

  // Moved away as the message says, the daemon starts without the secrets.
  std::filesystem::rename(path, path + ".kept");
  auto moved = New(h.Base());
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  // An empty pqSecrets shows the start loaded no secrets.
  EXPECT_TRUE(DaemonTestAccess::pqSecrets(**moved).empty());
  EXPECT_EQ(ReadFile(path + ".kept"), stored);
}

// The record a fresh daemon serves is the golden the clients decode.
TEST(New, InitialStatusIsTheGolden) {
  Host h;
  // Saved before the first New so the loaded setting is part of the golden record; the last daemon
  // below checks it through exit().internetFallback.
  ASSERT_TRUE(saveInternetFallback(h.state.path(), true).ok());
  auto d = New(h.Base());
  ASSERT_TRUE(d.ok()) << d.error().message();
  const Status s = (*d)->Status();
  // Marshal's output plus a newline must match the golden file exactly.
  EXPECT_EQ(json::Marshal(s) + "\n",
            ReadFile(testsupport::SourceDir() + "/testdata/daemon/status/new.json"));
  EXPECT_EQ(s.Self, PeerStatus{}) << "no path type before a map";
  EXPECT_TRUE(s.Peers.empty());
  d->reset();

  // Enrollment is required only while the node ID, the token and the auth key are all empty.
  Config with_key = h.Base();
  with_key.AuthKey = "tskey-1";
  auto keyed = New(with_key);
  ASSERT_TRUE(keyed.ok());
  EXPECT_FALSE((*keyed)->Status().EnrollmentRequired);
  keyed->reset();
  // With no auth key again, a saved node ID alone clears EnrollmentRequired, and New loads that
  // ID.
  ASSERT_TRUE(saveNodeID(h.state.path(), "node-7").ok());
  auto known = New(h.Base());
  ASSERT_TRUE(known.ok());
  EXPECT_FALSE((*known)->Status().EnrollmentRequired);
  EXPECT_EQ(DaemonTestAccess::nodeID(**known), "node-7");
  EXPECT_TRUE(DaemonTestAccess::exit(**known).internetFallback);
}

// A cached map becomes the bootstrap map only when it matches what saveCachedNetmap bound it to:
// coordinator URL, private key and role. A missing cache logs nothing; an ignored one logs exactly
// one warning.
TEST(New, LastKnownGoodMapIsLoadedOrIgnoredWithOneWarning) {
  Host h;
  // A first start makes the node key the cached map must be bound to.
  auto first = New(h.Base());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(h.Lines("last-known-good").empty()) << "a missing cache is silent";
  types::Netmap nm;
  nm.Version = 9;
  nm.Self.ID = "self";
  nm.Self.Name = "mac";
  nm.Self.Key = (*first)->PublicKey();
  nm.Self.MeshIPs = {"100.64.0.9"};
  // The private key is read before reset, since the cache is saved under it.
  const types::Key priv = DaemonTestAccess::priv(**first);
  first->reset();
  ASSERT_TRUE(
      saveCachedNetmap(h.state.path(), "https://coord.example.test", priv, "plain", nm).ok());
  auto loaded = New(h.Base());
  ASSERT_TRUE(loaded.ok());
  // The cache fills only bootstrapNetmap; lastNetmap stays at version 0, as no map has been
  // committed.
  EXPECT_EQ(DaemonTestAccess::bootstrapNetmap(**loaded).Version, 9u);
  EXPECT_EQ(DaemonTestAccess::lastNetmap(**loaded).Version, 0u);
  EXPECT_TRUE(h.Lines("last-known-good").empty());
  loaded->reset();

  // Another role voids the binding; so does a damaged file.
  for (const char* change : {"role", "damage"}) {
    SCOPED_TRACE(change);
    // Warnings are counted before each pass, so each pass expects exactly one more even though
    // earlier warnings are still in the log.
    const size_t before = h.Lines("ignoring invalid last-known-good netmap").size();
    Config cfg = h.Base();
    if (std::string_view(change) == "role") {
      cfg.Role = "exit";
    } else {
      // Truncated JSON damages the file; this pass runs with the base role again.
      h.state.WriteFile(std::string(kNetmapCacheFile), "{\"schema\":1,");
    }
    auto d = New(cfg);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(DaemonTestAccess::bootstrapNetmap(**d).Version, 0u);
    const auto warns = h.Lines("ignoring invalid last-known-good netmap");
    // One warning per ignored cache, at WARN level with the error attached.
    ASSERT_EQ(warns.size(), before + 1);
    EXPECT_THAT(warns.back(), HasSubstr("level=WARN"));
    EXPECT_THAT(warns.back(), HasSubstr("err="));
    // An ignored cache does not stop New; the daemon still comes up stopped.
    EXPECT_EQ((*d)->Status().State, "Stopped");
  }
}

// A plain-http coordinator stays allowed, with one warning that the link has no TLS.
TEST(New, PlainHttpCoordinatorWarnsOnce) {
  // The scheme is compared in any case: "HTTP" in capitals warns, https does not.
  const struct {
    std::string url;
    size_t warnings;
  } cases[] = {
      {"http://127.0.0.1:8080", 1},
      {"HTTP://coord.example.test/base", 1},
      {"https://coord.example.test", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Host h;
    Config cfg = h.Base();
    cfg.CoordURL = c.url;
    auto d = New(cfg);
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto lines = h.Lines("plain http");
    ASSERT_EQ(lines.size(), c.warnings);
    if (c.warnings == 1) {
      EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
      EXPECT_THAT(lines[0], HasSubstr("control: coordinator " + c.url +
                                      " is plain http; the link is not protected by TLS"));
    }
  }
}

// Without a front door the dial address is the coordinator's host at port 443, whatever port the
// URL had. A front door with a host name and port is dialled and names the server; an IP-literal
// door is dialled but the coordinator's name is kept. IPv6 hosts are bracketed in the dial
// address, not in the name.
TEST(CoordClient, FrontDoorAndServerName) {
  const struct {
    std::string url;
    std::string door;
    std::string dial;
    std::string name;
  } cases[] = {
      {"https://coord.example.test/base", "", "coord.example.test:443", "coord.example.test"},
      {"https://coord.example.test:8443", "", "coord.example.test:443", "coord.example.test"},
      {"https://[2001:db8::1]:8443/", "", "[2001:db8::1]:443", "2001:db8::1"},
      {"https://192.0.2.1", "", "192.0.2.1:443", "192.0.2.1"},
      {"https://coord.example.test", "front.example.net:8443", "front.example.net:8443",
       "front.example.net"},
      // An IP-literal front door dials there but keeps the coordinator's name.
      {"https://coord.example.test", "192.0.2.7:443", "192.0.2.7:443", "coord.example.test"},
      {"https://coord.example.test", "[2001:db8::7]:443", "[2001:db8::7]:443",
       "coord.example.test"},
      // Without a port the front door is dialled as written and names nothing.
      {"https://coord.example.test", "front.example.net", "front.example.net",
       "coord.example.test"},
      // A text that is no URL is its own server name.
      {"coord:x", "", "[coord:x]:443", "coord:x"},
      {"::", "", "[::]:443", "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.door);
    const frontDoor got = coordFrontDoor(c.url, c.door);
    EXPECT_EQ(got.dial, c.dial);
    EXPECT_EQ(got.server_name, c.name);
  }
}

// Only exact lower-case names select their transport; any other name, including the empty one and
// "WSS", yields plain, and a transport is returned every time.
TEST(CoordClient, TransportByName) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"wss", "wss"},     {"wscamo", "wscamo"}, {"obfs", "obfs"}, {"tlscamo", "tlscamo"},
      {"plain", "plain"}, {"", "plain"},        {"WSS", "plain"}, {"bogus", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = coordTransport(c.name, "front.example.net", log::Logger::Discard());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Name(), c.want);
  }
}

// The camouflaged client dials the front door and keys the transport with the coordinator's
// name: a coordinator that speaks obfs under that name accepts the registration.
TEST(CoordClient, RegistersThroughTheFrontDoor) {
  // The fixture server wraps its listener in obfs keyed with the bytes of the coordinator's name.
  fixtures::CoordServerOptions opt;
  opt.camo = std::make_shared<transport::Obfs>(ToBytes("coord.invalid"));
  auto s = fixtures::CoordServer::Start("127.0.0.1:0", std::move(opt));
  ASSERT_TRUE(s.ok()) << s.error().message();
  Host h;
  Config cfg = h.Base();
  cfg.clock = nullptr;  // the server checks proof times against the real clock
  // The .invalid name cannot resolve, so the registration can only reach the server through the
  // front door.
  cfg.CoordURL = "https://coord.invalid";
  cfg.CoordTransport = "obfs";
  // Addr is the fixture's real loopback address after binding port 0.
  cfg.CoordFrontDoor = (*s)->Addr();
  auto d = New(cfg);
  ASSERT_TRUE(d.ok()) << d.error().message();
  types::RegisterRequest req;
  req.NodeKey = (*d)->PublicKey();
  req.Hostname = "mac-1";
  req.Role = "plain";
  auto ctx = WithTimeout(Background(), 10s);
  // The request goes through the coordinator client New built from the obfs settings.
  auto r = DaemonTestAccess::client(**d)->Register(ctx.ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->NodeID.empty());
  EXPECT_EQ((*s)->registrations(), 1u);
  EXPECT_EQ(h.Lines("not protected by TLS").size(), 1u)
      << "the client says once that obfs carries the link without TLS";
}

// markControlRetrying shows Starting while no map is committed and Running once lastNetmap has a
// version; setState then sets both state_ and the State of the status record.
TEST(State, SetStateAndRetryingFollowTheCommittedMap) {
  Host h;
  auto d = New(h.Base());
  ASSERT_TRUE(d.ok());
  Daemon& dd = **d;
  dd.markControlRetrying();
  EXPECT_EQ(dd.Status().State, "Starting");
  {
    // The version is written under the daemon's mutex, the lock its fields are read under.
    auto lock = DaemonTestAccess::LockMu(dd);
    DaemonTestAccess::lastNetmap(dd).Version = 3;
  }
  dd.markControlRetrying();
  EXPECT_EQ(dd.Status().State, "Running");
  dd.setState(kStateStopped);
  EXPECT_EQ(dd.Status().State, "Stopped");
  auto lock = DaemonTestAccess::LockMu(dd);
  EXPECT_EQ(DaemonTestAccess::state(dd), "Stopped");
  EXPECT_EQ(DaemonTestAccess::status(dd).State, "Stopped");
}

// Status hands out a copy with the live state: later changes to the daemon do not reach it.
TEST(State, StatusIsACopy) {
  Host h;
  auto d = New(h.Base());
  ASSERT_TRUE(d.ok());
  Daemon& dd = **d;
  {
    auto lock = DaemonTestAccess::LockMu(dd);
    DaemonTestAccess::status(dd).Peers = {PeerStatus{.Name = "a", .PathType = "-"}};
    DaemonTestAccess::status(dd).State = "Running";  // only state_ counts
  }
  // Status takes the state from state_, so the Running written into the record does not show.
  Status s = dd.Status();
  EXPECT_EQ(s.State, "Stopped");
  ASSERT_EQ(s.Peers.size(), 1u);
  {
    auto lock = DaemonTestAccess::LockMu(dd);
    // Changing the daemon's record after the call leaves the returned copy's peer name at "a".
    DaemonTestAccess::status(dd).Peers[0].Name = "b";
  }
  EXPECT_EQ(s.Peers[0].Name, "a");
}

}  // namespace
}  // namespace qv::daemon
