#include "cmd/quorvalend/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/log/logger.h"
#include "platform/macos/standin.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/proc/command.h"
#include "test/fixtures/coord_server.h"
#include "test/support/daemon_fakes.h"
#include "test/support/temp_dir.h"

namespace qv::quorvalend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kEd25519Key = Base64Encode(Bytes(32, 7));
const std::string kMLDSAKey = Base64Encode(Bytes(1952, 9));

// One run of the program: a temporary home, a record-mode tool folder, fakes for the engine and
// the kill switch, and whatever the program logged and printed.
struct Harness {
  testsupport::TempDir dir{"qv-entry"};
  macos::testing::ToolFolder tools;
  std::map<std::string, std::string> env;
  std::ostringstream usage;
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  std::shared_ptr<testsupport::CallLog> calls = std::make_shared<testsupport::CallLog>();
  std::shared_ptr<testsupport::FakeEngine> engine =
      testsupport::NewFakeEngine(testsupport::kCapProber, calls);
  std::shared_ptr<testsupport::RecordingEnforcer> enforcer =
      std::make_shared<testsupport::RecordingEnforcer>(calls);
  testsupport::RecordingLegacyProber prober;
  std::string enforcerRunDir;
  std::optional<daemon::Config> seen;  // the configuration as the program built it
  CancelContext run = WithCancel(Background());
  bool runContextTaken = false;

  Harness() {
    tools.SetPlatformUUID("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    env["HOME"] = dir.path();
    env["XDG_RUNTIME_DIR"] = dir.path();
  }
  ~Harness() { run.cancel(); }

  MainDeps Deps() {
    MainDeps d;
    d.getenv = [this](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    d.hostname = [] { return std::string("mac-test"); };
    d.usage_out = &usage;
    d.log_sink = sink;
    d.tool_root = tools.root();
    d.new_engine = [this](std::shared_ptr<log::Logger>, proc::CommandRunner&) { return engine; };
    d.new_enforcer = [this](std::shared_ptr<log::Logger>, proc::CommandRunner&,
                            std::string run_dir) {
      enforcerRunDir = run_dir;
      return enforcer;
    };
    d.complete_config = [this](daemon::Config& cfg) {
      seen = cfg;
      // Only loopback is ever reached: no STUN server, no port-53 server, no takeover, no NAT.
      cfg.STUNAddr.clear();
      cfg.EnableNAT = false;
      cfg.legacyProbe = prober.Func();
      if (!cfg.DNSAddr.empty()) cfg.DNSAddr = "127.0.0.1:0";
      cfg.resolverFactory = [](proc::CommandRunner&, std::string, std::shared_ptr<log::Logger>) {
        return std::shared_ptr<dns::SystemResolver>();
      };
      cfg.listInterfaces = [] {
        return Result<std::vector<net::Interface>>(std::vector<net::Interface>{});
      };
      cfg.lookupHost = [](const Context&,
                          std::string_view host) -> Result<std::vector<net::IPAddr>> {
        return Error::New("no lookups in this test: " + std::string(host));
      };
    };
    d.run_context = [this] {
      runContextTaken = true;
      return RunContext{run.ctx, [] {}};
    };
    return d;
  }

  int Main(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvalend");
    return RunMain(args, Deps());
  }

  std::vector<std::string> Lines() const { return sink->Lines(); }
  // Lines holding the text (a level and message: `level=ERROR msg="init failed"`).
  std::vector<std::string> LinesWith(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

std::string UsageGolden(std::string_view stateDefault, std::string_view coordDefault,
                        std::string_view stunDefault, std::string_view extraDefaults = "") {
  std::string u = "Usage of quorvalend:\n";
  u += "  -accept-routes\n    \taccept subnet routes advertised by subnet-router peers\n";
  u += "  -advertise-routes string\n    \tcomma-separated CIDRs to advertise (subnet-router)\n";
  u += "  -authkey string\n    \tauth key presented to coord\n";
  u += "  -coord string\n    \tcoord base URL (default \"" + std::string(coordDefault) + "\")\n";
  u += "  -coord-front-door string\n    \thost:port the -coord-transport dials (CDN edge / front "
       "door); default is the coordinator host on :443";
  u += extraDefaults.empty() ? "\n" : " (default \"front.example:443\")\n";
  u += "  -coord-transport string\n    \tcarry the coordinator connection inside a camouflage "
       "transport (\"wss\") for censored networks; empty = plain HTTPS";
  u += extraDefaults.empty() ? "\n" : " (default \"wss\")\n";
  u += "  -disco-probe\n    \tadvertise out-of-band disco endpoints for relay->direct upgrade "
       "probing (experimental, off by default)\n";
  u += "  -dns-addr string\n    \tbind the DododADA server on this address, e.g. "
       "100.100.100.100:53\n";
  u += "  -enable-nat\n    \texit node: forward + masquerade mesh traffic to the internet "
       "(Linux/macOS, root)\n";
  u += "  -force-relay\n    \troute all peer traffic through the relay (not just as a "
       "fallback)\n";
  u += "  -gui string\n    \tserve the local web GUI on this loopback address, e.g. "
       "127.0.0.1:8088\n";
  u += "  -hostname string\n    \tdevice name advertised to the mesh (default \"mac-test\")\n";
  u += "  -kill-switch\n    \tfail closed (block non-tunnel traffic) while an exit is active "
       "(default true)\n";
  u += "  -magic-dns\n    \trun DododADA on loopback and install it as the system resolver "
       "(mesh names + upstream forwarding) (default true)\n";
  u += "  -port uint\n    \tWireGuard listen port (0 = stable per-device port)\n";
  u += "  -relay string\n    \tquorvalen-relay address (host:port) for the fallback WireGuard "
       "transport when peers can't connect directly";
  u += extraDefaults.empty() ? "\n" : " (default \"relay.example:443|tcp||\")\n";
  u += "  -role string\n    \tnode role: plain | exit | subnet-router (default \"plain\")\n";
  u += "  -socket string\n    \t\n";
  u += "  -split-tunnel string\n    \tpath to a JSON split-tunnel ruleset "
       "(direct/tunnel/block by domain/CIDR/GeoIP)\n";
  u += "  -state string\n    \tstate directory (default \"" + std::string(stateDefault) + "\")\n";
  u += "  -stun string\n    \tSTUN server for public-endpoint discovery (host:port) (default \"" +
       std::string(stunDefault) + "\")\n";
  u += "  -tags string\n    \tcomma-separated ACL tags for this device (e.g. tag:server)\n";
  u += "  -tunnel-dns string\n    \tUDP resolver host[:port] used while an exit is active "
       "(prevents DNS leaks; requires -magic-dns)\n";
  u += "  -verify-key string\n    \tbase64 key-authority public key; drop peers whose "
       "credential fails to verify (§5)";
  u += extraDefaults.empty() ? "\n" : " (default \"" + kEd25519Key + "\")\n";
  u += "  -verify-pq-key string\n    \tbase64 ML-DSA-65 authority public key; required with "
       "-verify-key\n";
  return u;
}

TEST(Usage, MatchesTheGoldenTextByteForByte) {
  Harness h;
  h.env = {{"HOME", "/Users/tester"}};
  EXPECT_EQ(h.Main({"-h"}), 0);
  EXPECT_EQ(h.usage.str(), UsageGolden("/Users/tester/Library/Application Support/quorvalen",
                                       "http://127.0.0.1:8080", kDefaultSTUNServer));
  EXPECT_THAT(h.Lines(), IsEmpty());
  EXPECT_FALSE(h.seen.has_value());
}

TEST(Usage, ShowsEnvironmentDefaultsButNeverTheAuthKey) {
  Harness h;
  h.env = {{"QUORVALEN_COORD", "https://coord.example"},
           {"QUORVALEN_AUTHKEY", "qv-auth-SECRET-1234"},
           {"QUORVALEN_STUN", "stun.example:3478"},
           {"QUORVALEN_VERIFY_KEY", kEd25519Key},
           {"QUORVALEN_RELAY", "relay.example:443|tcp||"},
           {"QUORVALEN_COORD_TRANSPORT", "wss"},
           {"QUORVALEN_COORD_FRONT_DOOR", "front.example:443"},
           {"TMPDIR", "/var/tmp/"}};
  EXPECT_EQ(h.Main({"-help"}), 0);
  EXPECT_EQ(h.usage.str(),
            UsageGolden("/var/tmp/quorvalen", "https://coord.example", "stun.example:3478", "all"));
  EXPECT_THAT(h.usage.str(), Not(HasSubstr("SECRET")));
}

TEST(Parse, CommandLineForms) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // of the parser's output; "" when it prints nothing
    std::function<void(const daemon::Config&)> check;
  } cases[] = {
      {"two dashes and an equals sign",
       {"--coord=x"},
       1,
       "",
       [](const daemon::Config& c) { EXPECT_EQ(c.CoordURL, "x"); }},
      {"switch turned off",
       {"-kill-switch=false"},
       0,
       "",
       [](const daemon::Config& c) { EXPECT_FALSE(c.KillSwitch); }},
      {"a switch takes no next word, which ends the options",
       {"-kill-switch", "false", "-role", "exit"},
       0,
       "",
       [](const daemon::Config& c) {
         EXPECT_TRUE(c.KillSwitch);
         EXPECT_EQ(c.Role, "plain");
       }},
      {"hexadecimal port",
       {"-port", "0x10"},
       0,
       "",
       [](const daemon::Config& c) { EXPECT_EQ(c.ListenPort, 16); }},
      {"octal port",
       {"-port=070"},
       0,
       "",
       [](const daemon::Config& c) { EXPECT_EQ(c.ListenPort, 56); }},
      {"unknown option", {"-bogus"}, 2, "flag provided but not defined: -bogus", nullptr},
      {"beyond 64 bits",
       {"-port", "18446744073709551616"},
       2,
       "invalid value \"18446744073709551616\" for flag -port: value out of range",
       nullptr},
      {"negative port",
       {"-port", "-1"},
       2,
       "invalid value \"-1\" for flag -port: parse error",
       nullptr},
      {"missing value", {"-state"}, 2, "flag needs an argument: -state", nullptr},
      {"bad switch value",
       {"-magic-dns=maybe"},
       2,
       "invalid boolean value \"maybe\" for -magic-dns: parse error",
       nullptr},
      {"huge value",
       {"-tags", std::string(1 << 20, ',')},
       0,
       "",
       [](const daemon::Config& c) { EXPECT_THAT(c.Tags, IsEmpty()); }},
      {"binary value",
       {std::string("-hostname=\xff\x00\x01", 13)},
       0,
       "",
       [](const daemon::Config& c) { EXPECT_EQ(c.Hostname, std::string("\xff\x00\x01", 3)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.run.cancel();
    std::vector<std::string> args = {"-state", h.dir.File("state"), "-socket", h.dir.File("s.sock"),
                                     "-stun=", "-magic-dns=false"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    EXPECT_EQ(h.Main(args), tc.status);
    const std::string out = h.usage.str();
    if (tc.firstLine.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.substr(0, out.find('\n')), tc.firstLine);
      EXPECT_THAT(out, HasSubstr("\nUsage of quorvalend:\n  -accept-routes\n"));
      EXPECT_THAT(h.Lines(), IsEmpty());
    }
    if (tc.check) {
      ASSERT_TRUE(h.seen.has_value());
      tc.check(*h.seen);
    } else {
      EXPECT_FALSE(h.seen.has_value());
    }
  }
}

TEST(RunMain, FailuresAndDerivedConfigurations) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::vector<std::string> lines;                    // each must appear, in this order
    std::function<void(const daemon::Config&)> check;  // null: no configuration was built
  } cases[] = {
      {"no option at all",
       {},
       {},
       0,
       {"level=INFO msg=\"quorvalend starting\""},
       [](const daemon::Config& c) {
         EXPECT_EQ(c.CoordURL, "http://127.0.0.1:8080");
         EXPECT_EQ(c.Role, "plain");
         EXPECT_EQ(c.DNSAddr, "127.0.0.1:53");
         EXPECT_TRUE(c.ManageResolv);
         EXPECT_EQ(c.TunnelDNS, "1.1.1.1:53");
         EXPECT_TRUE(c.KillSwitch);
         EXPECT_EQ(c.STUNAddr, kDefaultSTUNServer);
         EXPECT_EQ(c.Hostname, "mac-test");
         EXPECT_TRUE(c.DisableDisco);
         EXPECT_TRUE(c.RequirePQC);
         EXPECT_THAT(c.ExtraEndpoints, IsEmpty());
         EXPECT_THAT(c.DNSUpstreams, IsEmpty());
         EXPECT_EQ(c.ListenPort, 0);
         EXPECT_FALSE(c.VerifyKey.has_value());
         EXPECT_EQ(c.SplitTunnel, nullptr);
       }},
      {"exit role never arms the kill switch",
       {"-role", "exit", "-kill-switch"},
       {},
       0,
       {},
       [](const daemon::Config& c) { EXPECT_FALSE(c.KillSwitch); }},
      {"capital Exit keeps the kill switch and fails in New",
       {"-role", "Exit"},
       {},
       1,
       {"level=ERROR msg=\"init failed\" err=\"invalid node role \\\"Exit\\\"\""},
       [](const daemon::Config& c) { EXPECT_TRUE(c.KillSwitch); }},
      {"no name server without -magic-dns",
       {"-magic-dns=false"},
       {},
       0,
       {},
       [](const daemon::Config& c) {
         EXPECT_EQ(c.DNSAddr, "");
         EXPECT_FALSE(c.ManageResolv);
         EXPECT_EQ(c.TunnelDNS, "");
       }},
      {"a tunnel resolver needs a name server",
       {"-magic-dns=false", "-tunnel-dns", "9.9.9.9:53"},
       {},
       1,
       {"level=ERROR msg=\"-tunnel-dns requires -magic-dns (or -dns-addr) so a resolver can "
        "redirect DNS through the tunnel\""},
       nullptr},
      {"-dns-addr is a name server without takeover",
       {"-magic-dns=false", "-dns-addr", "127.0.0.1:5353", "-tunnel-dns", "9.9.9.9:53"},
       {},
       0,
       {},
       [](const daemon::Config& c) {
         EXPECT_EQ(c.DNSAddr, "127.0.0.1:5353");
         EXPECT_FALSE(c.ManageResolv);
         EXPECT_EQ(c.TunnelDNS, "9.9.9.9:53");
       }},
      {"-dns-addr alone leaves the tunnel resolver empty",
       {"-magic-dns=false", "-dns-addr", "127.0.0.1:5353"},
       {},
       0,
       {},
       [](const daemon::Config& c) { EXPECT_EQ(c.TunnelDNS, ""); }},
      {"an explicitly empty tunnel resolver stays empty",
       {"-tunnel-dns="},
       {},
       0,
       {},
       [](const daemon::Config& c) { EXPECT_EQ(c.TunnelDNS, ""); }},
      {"https resolver URL",
       {"-tunnel-dns", "https://dns.example/dns-query"},
       {},
       1,
       {"level=ERROR msg=\"-tunnel-dns must be a plain UDP resolver host[:port]; DoH URLs are "
        "not supported yet\""},
       nullptr},
      {"port above 65535",
       {"-port", "70000"},
       {},
       1,
       {"level=ERROR msg=\"-port must be between 0 and 65535\" port=70000"},
       nullptr},
      {"highest port",
       {"-port", "65535"},
       {},
       0,
       {},
       [](const daemon::Config& c) { EXPECT_EQ(c.ListenPort, 65535); }},
      {"only commas and spaces are no tags",
       {"-tags", " , ,, ", "-advertise-routes", " "},
       {},
       0,
       {},
       [](const daemon::Config& c) {
         EXPECT_THAT(c.Tags, IsEmpty());
         EXPECT_THAT(c.AdvertiseRoutes, IsEmpty());
       }},
      {"tags are sent and warned about",
       {"-tags", " tag:a,,tag:b "},
       {},
       0,
       {"level=WARN msg=\"client -tags are requests only; the coord accepts ACL tags solely from "
        "the enrolling authkey or identity provider\" tags=\"[tag:a tag:b]\""},
       [](const daemon::Config& c) { EXPECT_THAT(c.Tags, ElementsAre("tag:a", "tag:b")); }},
      {"routes split for a subnet router",
       {"-role", "subnet-router", "-advertise-routes", "10.0.0.0/8, 192.168.1.0/24"},
       {},
       0,
       {},
       [](const daemon::Config& c) {
         EXPECT_THAT(c.AdvertiseRoutes, ElementsAre("10.0.0.0/8", "192.168.1.0/24"));
       }},
      {"empty coordinator variable",
       {},
       {{"QUORVALEN_COORD", ""}},
       0,
       {},
       [](const daemon::Config& c) { EXPECT_EQ(c.CoordURL, "http://127.0.0.1:8080"); }},
      {"coordinator variable, and the command line wins",
       {"-coord", "http://127.0.0.2:9"},
       {{"QUORVALEN_COORD", "http://127.0.0.3:9"}},
       0,
       {},
       [](const daemon::Config& c) { EXPECT_EQ(c.CoordURL, "http://127.0.0.2:9"); }},
      {"environment defaults",
       {},
       {{"QUORVALEN_COORD", "http://127.0.0.3:9"},
        {"QUORVALEN_STUN", "127.0.0.1:3478"},
        {"QUORVALEN_RELAY", "127.0.0.1:1|tcp||"},
        {"QUORVALEN_COORD_FRONT_DOOR", "127.0.0.1:443"},
        {"QUORVALEN_AUTHKEY", "from-env"}},
       0,
       {},
       [](const daemon::Config& c) {
         EXPECT_EQ(c.CoordURL, "http://127.0.0.3:9");
         EXPECT_EQ(c.STUNAddr, "127.0.0.1:3478");
         EXPECT_EQ(c.RelayAddr, "127.0.0.1:1|tcp||");
         EXPECT_EQ(c.CoordFrontDoor, "127.0.0.1:443");
         EXPECT_EQ(c.AuthKey, "from-env");
       }},
      {"an auth key on the command line wins, even empty",
       {"-authkey="},
       {{"QUORVALEN_AUTHKEY", "from-env"}},
       0,
       {},
       [](const daemon::Config& c) { EXPECT_EQ(c.AuthKey, ""); }},
      {"the remaining options reach the configuration",
       {"-accept-routes", "-enable-nat", "-role", "exit", "-force-relay", "-disco-probe", "-relay",
        "127.0.0.1:2|tcp||", "-coord-transport", "wss", "-hostname", "other"},
       {},
       0,
       {},
       [](const daemon::Config& c) {
         EXPECT_TRUE(c.AcceptRoutes);
         EXPECT_TRUE(c.EnableNAT);
         EXPECT_TRUE(c.ForceRelay);
         EXPECT_TRUE(c.EnableDiscoProbe);
         EXPECT_EQ(c.RelayAddr, "127.0.0.1:2|tcp||");
         EXPECT_EQ(c.CoordTransport, "wss");
         EXPECT_EQ(c.Hostname, "other");
       }},
      {"authority key without a post-quantum key",
       {"-verify-key", kEd25519Key},
       {},
       0,
       {"level=INFO msg=\"peer credential verification enabled\"",
        "level=WARN msg=\"ML-DSA authority verification is not configured; add -verify-pq-key\"",
        "level=INFO msg=\"quorvalend starting\""},
       [](const daemon::Config& c) {
         ASSERT_TRUE(c.VerifyKey.has_value());
         EXPECT_EQ(Bytes(c.VerifyKey->begin(), c.VerifyKey->end()), Bytes(32, 7));
         EXPECT_FALSE(c.VerifyPQKey.has_value());
       }},
      {"a post-quantum authority key alone is accepted silently",
       {"-verify-pq-key", kMLDSAKey},
       {},
       0,
       {},
       [](const daemon::Config& c) {
         EXPECT_FALSE(c.VerifyKey.has_value());
         EXPECT_TRUE(c.VerifyPQKey.has_value());
       }},
      {"bad authority key",
       {"-verify-key", "AAAA"},
       {},
       1,
       {"level=ERROR msg=\"parse -verify-key\" err=\"sign: bad authority public key length\""},
       nullptr},
      {"bad post-quantum authority key",
       {"-verify-key", kEd25519Key, "-verify-pq-key", "%%%"},
       {},
       1,
       {"level=INFO msg=\"peer credential verification enabled\"",
        "level=ERROR msg=\"parse -verify-pq-key\" err=\"sign: bad authority public key length\""},
       nullptr},
      {"unreadable split-tunnel file",
       {"-split-tunnel", "/nonexistent/rules.json"},
       {},
       1,
       {"level=ERROR msg=\"read split-tunnel rules\" err="},
       nullptr},
      {"split-tunnel file that is a folder",
       {"-split-tunnel", "/"},
       {},
       1,
       {"level=ERROR msg=\"read split-tunnel rules\" err="},
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.run.cancel();
    for (const auto& [k, v] : tc.env) h.env[k] = v;
    EXPECT_EQ(h.Main(tc.args), tc.status);
    EXPECT_EQ(h.usage.str(), "");
    const std::vector<std::string> lines = h.Lines();
    size_t at = 0;
    for (const std::string& want : tc.lines) {
      while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
      EXPECT_LT(at, lines.size()) << "missing, or out of order: " << want;
    }
    if (tc.status == 1) {
      // The failing step logs one ERROR line and the program ends there.
      EXPECT_EQ(h.LinesWith("level=ERROR").size(), 1u);
      EXPECT_THAT(h.LinesWith("quorvalend starting"), IsEmpty());
      EXPECT_FALSE(h.runContextTaken);
    } else {
      // The daemon may log its own errors (an unreachable relay); the program logged none.
      for (const char* msg : {"init failed", "daemon exited", "local API exited"}) {
        EXPECT_THAT(h.LinesWith(std::string("level=ERROR msg=\"") + msg), IsEmpty());
      }
    }
    if (tc.args.empty() || tc.args[0] != "-tags" || tc.args[1] != " tag:a,,tag:b ") {
      EXPECT_THAT(h.LinesWith("client -tags are requests only"), IsEmpty());
    }
    if (tc.check) {
      ASSERT_TRUE(h.seen.has_value());
      tc.check(*h.seen);
    } else {
      EXPECT_FALSE(h.seen.has_value());
    }
  }
}

TEST(RunMain, SplitTunnelRulesAreParsedAndCounted) {
  Harness h;
  h.run.cancel();
  h.dir.WriteFile("good.json", R"({"default": "tunnel", "rules": [
      {"cidrs": ["10.1.0.0/16", "10.2.0.0/16"], "action": "direct"},
      {"cidrs": ["192.0.2.0/24"], "action": "block"}]})");
  h.dir.WriteFile("bad.json", R"({"rules": [{"cidrs": ["x"], "action": "direct"}]})");
  h.dir.WriteFile("binary.json", std::string("\x00\xff\xfe{", 4));

  EXPECT_EQ(h.Main({"-split-tunnel", h.dir.File("good.json")}), 0);
  EXPECT_THAT(h.LinesWith("level=INFO msg=\"split-tunnel enabled\" path=" +
                          h.dir.File("good.json") + " direct=2 block=1"),
              Not(IsEmpty()));
  ASSERT_TRUE(h.seen.has_value());
  ASSERT_NE(h.seen->SplitTunnel, nullptr);
  EXPECT_EQ(h.seen->SplitTunnel->DirectPrefixes().size(), 2u);

  for (const char* name : {"bad.json", "binary.json"}) {
    SCOPED_TRACE(name);
    Harness bad;
    EXPECT_EQ(bad.Main({"-split-tunnel", h.dir.File(name)}), 1);
    EXPECT_THAT(bad.LinesWith("level=ERROR msg=\"parse split-tunnel rules\" err=\"routing: "),
                Not(IsEmpty()));
    EXPECT_FALSE(bad.seen.has_value());
  }
}

TEST(RunMain, UpperCaseDoHSchemeRefused) {
  for (const char* url : {"HTTPS://dns.example/dns-query", "Http://192.0.2.1/"}) {
    SCOPED_TRACE(url);
    Harness h;
    EXPECT_EQ(h.Main({"-tunnel-dns", url}), 1);
    EXPECT_THAT(h.LinesWith("level=ERROR msg=\"-tunnel-dns must be a plain UDP resolver "
                            "host[:port]; DoH URLs are not supported yet\""),
                Not(IsEmpty()));
    EXPECT_FALSE(h.seen.has_value());
  }
}

// Runs the program against a fixture coordinator on loopback until the node polls.
struct LiveRun {
  std::unique_ptr<fixtures::CoordServer> coord;
  Harness h;
  std::thread main;
  int status = -1;

  explicit LiveRun(std::vector<std::string> extra = {}) {
    auto c = fixtures::CoordServer::Start("127.0.0.1:0", {});
    if (!c.ok()) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    coord = std::move(*c);
    std::vector<std::string> args = {"-coord",  coord->URL(),         "-state", h.dir.File("state"),
                                     "-socket", h.dir.File("s.sock"), "-stun=", "-magic-dns=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    main = std::thread([this, args] { status = h.Main(args); });
  }
  // Ends the run (the signal's work) and waits for the program.
  int Stop() {
    h.run.cancel();
    if (main.joinable()) main.join();
    return status;
  }
  ~LiveRun() { Stop(); }
};

TEST(RunMain, CancellingTheRunContextTearsTheDaemonDownThenExitsZero) {
  LiveRun r;
  ASSERT_NE(r.coord, nullptr);
  ASSERT_TRUE(r.coord->WaitPolling(1, std::chrono::seconds(20)))
      << "the node never polled; log:\n"
      << ::testing::PrintToString(r.h.Lines());
  EXPECT_EQ(r.Stop(), 0);
  EXPECT_EQ(r.h.engine->calls("Up"), 1);
  EXPECT_EQ(r.h.engine->calls("Down"), 1);
  EXPECT_GE(r.h.enforcer->clears(), 1);
  EXPECT_EQ(r.h.enforcerRunDir, r.h.tools.root() + "/var/run");
  const auto starting = r.h.LinesWith("level=INFO msg=\"quorvalend starting\"");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_THAT(starting[0],
              HasSubstr(" state=" + r.h.dir.File("state") + " socket=" + r.h.dir.File("s.sock")));
  // The key in standard base64 with padding (44 characters), quoted for its '='.
  const size_t at = starting[0].find("pubkey=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string key = starting[0].substr(at + 8, starting[0].find('"', at + 8) - at - 8);
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_THAT(r.h.LinesWith("level=ERROR"), IsEmpty());
}

TEST(RunMain, NotRootExitsOneBeforeAnythingElse) {
  Harness h;
  MainDeps deps = h.Deps();
  bool engine_made = false;
  deps.is_root = [] { return false; };
  deps.new_engine = [&](std::shared_ptr<log::Logger>, proc::CommandRunner&) {
    engine_made = true;
    return h.engine;
  };
  EXPECT_EQ(RunMain({"quorvalend", "-state", h.dir.File("state")}, deps), 1);
  ASSERT_EQ(h.Lines().size(), 1u);
  EXPECT_THAT(h.Lines()[0], HasSubstr("level=ERROR msg=\"quorvalend must run as root\""));
  EXPECT_FALSE(engine_made);
  EXPECT_FALSE(h.runContextTaken);
}

TEST(RunMain, EngineThatDoesNotComeUpExitsOne) {
  Harness h;
  h.engine->FailNext("Up", 1, Error::New("utun: no device"));
  EXPECT_EQ(h.Main({"-state", h.dir.File("state"), "-socket", h.dir.File("s.sock"),
                    "-stun=", "-magic-dns=false", "-coord", "http://127.0.0.1:9"}),
            1);
  EXPECT_THAT(h.LinesWith("level=ERROR msg=\"daemon exited\" err=\"utun: no device\""),
              Not(IsEmpty()));
}

TEST(RunMain, LocalAPIAndGUIFailuresLeaveTheDaemonRunning) {
  testsupport::TempDir blocker("qv-entry-sock");
  // A folder where the socket should be is never removed, so the unix listener fails.
  std::filesystem::create_directories(blocker.File("s.sock"));
  blocker.WriteFile("s.sock/keep", "x");
  LiveRun r({"-socket", blocker.File("s.sock"), "-gui", "192.0.2.1:80"});
  ASSERT_NE(r.coord, nullptr);
  ASSERT_TRUE(r.coord->WaitPolling(1, std::chrono::seconds(20)));
  for (int i = 0; i < 200 && r.h.LinesWith("GUI server exited").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(r.Stop(), 0);
  EXPECT_THAT(r.h.LinesWith("level=ERROR msg=\"local API exited\" err="), Not(IsEmpty()));
  EXPECT_THAT(r.h.LinesWith("level=INFO msg=\"web GUI enabled\" url=http://192.0.2.1:80"),
              Not(IsEmpty()));
  EXPECT_THAT(r.h.LinesWith("level=ERROR msg=\"GUI server exited\" err="), Not(IsEmpty()));
}

TEST(RunMain, AuthKeyNeverLogged) {
  const std::string secret = "qv-auth-SECRET-5678";
  {
    LiveRun r({"-authkey", secret});
    ASSERT_NE(r.coord, nullptr);
    ASSERT_TRUE(r.coord->WaitPolling(1, std::chrono::seconds(20)));
    EXPECT_EQ(r.Stop(), 0);
    EXPECT_THAT(r.coord->LastRegisterBody(), HasSubstr(secret));
    for (const auto& l : r.h.Lines()) EXPECT_THAT(l, Not(HasSubstr("SECRET"))) << l;
  }
  {
    // Failing steps and the parser's complaint print nothing of it either.
    Harness h;
    h.env["QUORVALEN_AUTHKEY"] = secret;
    EXPECT_EQ(h.Main({"-role", "nope"}), 1);
    EXPECT_EQ(h.Main({"-bogus"}), 2);
    EXPECT_THAT(h.usage.str(), Not(HasSubstr("SECRET")));
    for (const auto& l : h.Lines()) EXPECT_THAT(l, Not(HasSubstr("SECRET"))) << l;
  }
}

TEST(Helpers, SplitCSVAndTheStateFolder) {
  EXPECT_THAT(splitCSV(""), IsEmpty());
  EXPECT_THAT(splitCSV(" \t"), IsEmpty());
  EXPECT_THAT(splitCSV("a"), ElementsAre("a"));
  EXPECT_THAT(splitCSV(" b , a ,,"), ElementsAre("b", "a"));

  const struct {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"HOME", "/Users/x"}}, "/Users/x/Library/Application Support/quorvalen"},
      {{{"HOME", "/Users/x/"}, {"TMPDIR", "/t"}}, "/Users/x/Library/Application Support/quorvalen"},
      {{{"HOME", ""}, {"TMPDIR", "/t/"}}, "/t/quorvalen"},
      {{{"TMPDIR", ""}}, "/tmp/quorvalen"},
      {{}, "/tmp/quorvalen"},
  };
  for (const auto& tc : cases) {
    auto getenv = [&](const char* name) -> const char* {
      auto it = tc.env.find(name);
      return it == tc.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(defaultStateDir(getenv), tc.want);
  }
}

TEST(RealDeps, TheBuildsToolFolderRefusesOutsideATestNamespace) {
  if (std::getenv("QV_TOOL_ROOT") != nullptr) GTEST_SKIP() << "QV_TOOL_ROOT names another folder";
  const std::string root = RealDeps().tool_root;
  EXPECT_EQ(testsupport::ReadFile(root + "/standin/mode"), "translate\n");
  EXPECT_TRUE(std::filesystem::is_directory(proc::ToolPath(root, "/var/run")));
  // A stray start in the host's namespace changes nothing: every tool refuses before it acts.
  proc::Command cmd{.path = proc::ToolPath(root, "/sbin/route"), .args = {"-n", "get", "default"}};
  cmd.check_exit = false;
  auto out = proc::Run(Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exit_code, macos::kExitHostNamespace) << out->output;
}

}  // namespace
}  // namespace qv::quorvalend
