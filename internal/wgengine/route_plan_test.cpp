#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/wgengine/addresses.h"
#include "internal/wgengine/real_engine.h"
#include "platform/macos/route_layout.h"
#include "platform/macos/tools.h"
#include "platform/proc/runner.h"

namespace qv::wgengine {
namespace {

using net::IPAddr;
using net::IPPrefix;
using ::testing::HasSubstr;
using V = std::vector<std::string>;
using Cmds = std::vector<V>;

bool Is6(const std::string& text) { return text.find(':') != std::string::npos; }

// Expected commands, written out as a Mac would be given them.
V R(V args) {
  args.insert(args.begin(), "/sbin/route");
  return args;
}
V Net(const std::string& verb, const std::string& p, V tail = {}) {
  V a = {"-n", verb};
  if (Is6(p)) a.push_back("-inet6");
  a.insert(a.end(), {"-net", p});
  a.insert(a.end(), tail.begin(), tail.end());
  return R(a);
}
V Host(const std::string& verb, const std::string& addr, V tail = {}) {
  V a = {"-n", verb};
  if (Is6(addr)) a.push_back("-inet6");
  a.insert(a.end(), {"-host", addr});
  a.insert(a.end(), tail.begin(), tail.end());
  return R(a);
}
V Get(const std::string& addr) {
  return Is6(addr) ? R({"-n", "get", "-inet6", addr}) : R({"-n", "get", addr});
}
const V kGet6Default = R({"-n", "get", "-inet6", "default"});
// The delete loop (one delete, which fails: nothing is stacked) and the add.
Cmds Tunnel(const std::string& p) {
  return {Net("delete", p), Net("add", p, {"-interface", "utun4"})};
}
Cmds Via(const std::string& p, const std::string& gw) {
  return {Net("delete", p), Net("add", p, {gw})};
}
Cmds Hole(const std::string& p) {
  return {Net("delete", p), Net("add", p, {Is6(p) ? "::1" : "127.0.0.1", "-blackhole"})};
}
Cmds Pin(const std::string& addr, V how) {
  return {Get(addr), Host("delete", addr), Host("add", addr, how)};
}
Cmds Scrub() {
  return {Net("delete", "0.0.0.0/1", {"-interface", "utun4"}),
          Net("delete", "128.0.0.0/1", {"-interface", "utun4"}),
          Net("delete", "::/1", {"-interface", "utun4"}),
          Net("delete", "8000::/1", {"-interface", "utun4"})};
}
Cmds Cat(std::initializer_list<Cmds> parts) {
  Cmds out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Cmds Dels(std::initializer_list<std::string> prefixes) {
  Cmds out;
  for (const auto& p : prefixes) out.push_back(Net("delete", p));
  return out;
}

std::string PathAnswer(const std::string& to, const std::string& gw, const std::string& iface) {
  return macos::FormatRouteGet({.route_to = to,
                                .destination = "default",
                                .mask = "default",
                                .gateway = gw,
                                .interface = iface,
                                .flags = "UP,GATEWAY,DONE,STATIC"});
}

Key K(uint8_t b) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(b);
  return Key(bytes);
}

Peer Exit(std::vector<std::string> allowed = {"100.64.0.2/32", "0.0.0.0/0", "::/0"},
          std::vector<std::string> endpoints = {"192.0.2.10:41641"}) {
  return Peer{K(1), {}, std::move(endpoints), ParseAllowedIPs(allowed), 5};
}
Peer Plain(uint8_t k = 2, std::string prefix = "100.64.0.3/32") {
  return Peer{K(k), {}, {"192.0.2.20:41641"}, ParseAllowedIPs({prefix}), 5};
}

// The engine's route plan over a recording runner: deletes find nothing, adds succeed, and the
// routing table answers every IPv4 look-up with en0 through 192.168.50.1 and every IPv6 one,
// the default route's included, with en0 through fe80::1%en0.
struct Plan {
  proc::FakeRunner fake;
  // The table has no IPv6 default route (while set).
  bool no_v6_default = false;
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  RealEngine engine{
      std::make_shared<log::Logger>(sink, log::Options{log::Level::kDebug, nullptr, {}}), fake};

  Plan() {
    engine.setInterfaceForTest("utun4");
    fake.ScriptIf([](const V& a) { return a.size() > 2 && a[2] == "delete"; },
                  {.exit_code = 1, .stderr_text = std::string(macos::kRouteNotInTable)});
    fake.ScriptIf([](const V& a) { return a.size() > 2 && a[2] == "add"; }, {});
    fake.ScriptIf([this](const V& a) { return no_v6_default && a == kGet6Default; },
                  {.exit_code = 1, .stderr_text = std::string(macos::kRouteNotInTable)});
    fake.ScriptIf([](const V& a) { return a.size() > 3 && a[2] == "get" && a[3] == "-inet6"; },
                  {.output = PathAnswer("default", "fe80::1%en0", "en0")});
    fake.ScriptIf([](const V& a) { return a.size() > 2 && a[2] == "get"; },
                  {.output = PathAnswer("1.1.1.1", "192.168.50.1", "en0")});
  }
  // The routing table has no route for the look-up.
  void NotInTable(const V& get) {
    fake.Script(get, {.exit_code = 1, .stderr_text = std::string(macos::kRouteNotInTable)});
  }
  // As Reconfigure will: the plan, then the configuration stored when it succeeded.
  Error Apply(const Config& c) {
    std::lock_guard lock(engine.mu());
    Error err = engine.applyRoutes(c);
    if (err.ok()) engine.storeConfigForTest(c);
    return err;
  }
  Cmds Take() {
    Cmds v = fake.argvs();
    fake.ClearCalls();
    return v;
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) {
      if (l.find("level=WARN") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Fail(const V& argv) { fake.Script(argv, {.exit_code = 1, .output = "File exists\n"}); }
};

TEST(RoutePlan, FullPlanForAnExitInOrder) {
  struct Case {
    const char* name;
    bool kill_switch;
  };
  for (const Case& c : {Case{"kill switch off: IPv6 halves first", false},
                        Case{"kill switch on: IPv4 halves first", true}}) {
    SCOPED_TRACE(c.name);
    Plan p;
    Config cfg{.KillSwitch = c.kill_switch};
    cfg.PhysicalEndpoints = {IPAddr::MustParse("198.51.100.7")};
    cfg.Peers = {Exit(), Plain()};
    cfg.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
    cfg.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
    ASSERT_TRUE(p.Apply(cfg).ok());
    const Cmds v6 = Cat({Tunnel("::/1"), Tunnel("8000::/1")});
    const Cmds v4 = Cat({Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1")});
    EXPECT_EQ(p.Take(), Cat({Scrub(),
                             {Get("1.1.1.1")},
                             Pin("198.51.100.7", {"192.168.50.1"}),
                             Tunnel("100.64.0.2/32"),
                             Pin("192.0.2.10", {"192.168.50.1"}),
                             c.kill_switch ? v4 : v6,
                             c.kill_switch ? v6 : v4,
                             Via("203.0.113.0/24", "192.168.50.1"),
                             Hole("198.18.0.0/15"),
                             Tunnel("100.64.0.3/32")}));
    EXPECT_TRUE(p.Warnings().empty());
  }
}

TEST(RoutePlan, IPv6HalvesFailing) {
  for (bool kill_switch : {true, false}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    Plan p;
    p.Fail(Net("add", "8000::/1", {"-interface", "utun4"}));
    Config cfg{.KillSwitch = kill_switch};
    cfg.Peers = {Exit()};
    Error err = p.Apply(cfg);
    Cmds cmds = p.Take();
    if (kill_switch) {
      // The IPv4 halves stay, the one IPv6 half that went in is taken out again, and IPv6 stays
      // blocked by the kill switch.
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(cmds, Cat({Scrub(),
                           {Get("1.1.1.1")},
                           Tunnel("100.64.0.2/32"),
                           Pin("192.0.2.10", {"192.168.50.1"}),
                           Tunnel("0.0.0.0/1"),
                           Tunnel("128.0.0.0/1"),
                           Tunnel("::/1"),
                           Tunnel("8000::/1"),
                           Dels({"::/1"})}));
      std::vector<std::string> routed;
      for (const auto& r : p.engine.routedForTest()) routed.push_back(r.String());
      EXPECT_EQ(routed, (V{"100.64.0.2/32", "0.0.0.0/1", "128.0.0.0/1"}));
      auto warn = p.Warnings();
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_THAT(warn[0], HasSubstr("msg=\"wg: IPv6 default route unavailable; continuing with "
                                     "fail-closed IPv4 tunnel\" route=8000::/1 err="));
    } else {
      EXPECT_EQ(err.message(),
                "wgengine: install default route 8000::/1: route [-n add -inet6 -net 8000::/1 "
                "-interface utun4]: exit status 1: File exists");
      // Everything is undone, the pin included.
      EXPECT_EQ(cmds, Cat({Scrub(),
                           {Get("1.1.1.1")},
                           Tunnel("100.64.0.2/32"),
                           Pin("192.0.2.10", {"192.168.50.1"}),
                           Tunnel("::/1"),
                           Tunnel("8000::/1"),
                           Dels({"100.64.0.2/32", "::/1"}),
                           {Host("delete", "192.0.2.10")}}));
      EXPECT_TRUE(p.engine.routedForTest().empty());
      EXPECT_TRUE(p.engine.pinnedForTest().empty());
    }
  }
}

TEST(RoutePlan, EachKindFailingUndoesEverything) {
  struct Case {
    const char* kind;
    V failing;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"tunnel", Net("add", "100.64.0.3/32", {"-interface", "utun4"}), "100.64.0.3/32"},
      {"default", Net("add", "128.0.0.0/1", {"-interface", "utun4"}), "128.0.0.0/1"},
      {"direct", Net("add", "203.0.113.0/24", {"192.168.50.1"}), "203.0.113.0/24"},
      {"blackhole", Net("add", "198.18.0.0/15", {"127.0.0.1", "-blackhole"}), "198.18.0.0/15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Plan p;
    p.Fail(c.failing);
    Config cfg;
    cfg.Peers = {Exit({"100.64.0.2/32", "0.0.0.0/0"}), Plain()};
    cfg.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
    cfg.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
    Error err = p.Apply(cfg);
    EXPECT_THAT(err.message(), ::testing::StartsWith(StrCat("wgengine: install ", c.kind, " route ",
                                                            c.prefix, ": route [")));
    EXPECT_TRUE(p.engine.routedForTest().empty());
    EXPECT_TRUE(p.engine.pinnedForTest().empty());
    // The last commands delete what was added, in order, then the pin.
    Cmds cmds = p.Take();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), Host("delete", "192.0.2.10"));
    // A later apply of the same configuration runs the full plan again (nothing is applied).
    p.fake.ClearCalls();
    (void)p.Apply(cfg);
    EXPECT_THAT(p.Take(), ::testing::Contains(Get("1.1.1.1")));
  }
}

TEST(RoutePlan, ShapesOfTheConfiguration) {
  struct Case {
    const char* name;
    Config cfg;
    Cmds want;            // after the scrub and the default-path look-up
    Cmds not_in_table{};  // look-ups the routing table has no route for
    std::vector<std::string> warnings{};
  };
  Config v4_exit_v6_blocked;
  v4_exit_v6_blocked.Peers = {Exit({"0.0.0.0/0"})};
  v4_exit_v6_blocked.BlockRoutes = ParseAllowedIPs({"::/1", "8000::/1"});
  Config two_exits;
  two_exits.Peers = {Exit({"0.0.0.0/0"}),
                     Peer{K(3), {}, {"192.0.2.30:1"}, ParseAllowedIPs({"0.0.0.0/0"}), 5}};
  two_exits.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
  two_exits.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
  Config no_exit;
  no_exit.Peers = {Plain()};
  no_exit.PhysicalEndpoints = {IPAddr::MustParse("198.51.100.7")};
  no_exit.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
  no_exit.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
  Config host_name_first;
  host_name_first.Peers = {Exit({"0.0.0.0/0"}, {"exit.example:41641", "192.0.2.10:41641"})};
  Config duplicates;
  duplicates.Peers = {Exit({"0.0.0.0/0"}, {"[::ffff:192.0.2.10]:41641"})};
  duplicates.PhysicalEndpoints = {IPAddr::MustParse("192.0.2.10"),
                                  IPAddr::MustParse("198.51.100.7"),
                                  IPAddr::MustParse("::ffff:198.51.100.7"), IPAddr()};
  Config no_path;
  no_path.Peers = {Exit({"0.0.0.0/0"})};
  no_path.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
  no_path.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
  // A dual-stack exit: IPv6 endpoints and direct prefixes beside IPv4 ones.
  Config dual;
  dual.Peers = {Exit({"0.0.0.0/0", "::/0"}, {"[2001:db8::10]:41641"})};
  dual.PhysicalEndpoints = {IPAddr::MustParse("2001:db8::7"), IPAddr::MustParse("198.51.100.7")};
  dual.DirectRoutes = ParseAllowedIPs({"2001:db8:1::/48", "203.0.113.0/24"});
  const std::vector<Case> cases = {
      {"IPv4-only exit with the IPv6 halves blocked", v4_exit_v6_blocked,
       Cat({Pin("192.0.2.10", {"192.168.50.1"}), Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1"),
            Hole("::/1"), Hole("8000::/1")})},
      {"two default-route peers: direct and blocked prefixes twice", two_exits,
       Cat({Pin("192.0.2.10", {"192.168.50.1"}), Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1"),
            Via("203.0.113.0/24", "192.168.50.1"), Hole("198.18.0.0/15"),
            Pin("192.0.2.30", {"192.168.50.1"}), Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1"),
            Via("203.0.113.0/24", "192.168.50.1"), Hole("198.18.0.0/15")})},
      {"no exit: no pin, direct route or blackhole", no_exit, Tunnel("100.64.0.3/32")},
      {"host name first: the exit's endpoint is not pinned", host_name_first,
       Cat({Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1")})},
      {"duplicates and mapped forms pinned once", duplicates,
       Cat({Pin("192.0.2.10", {"192.168.50.1"}), Pin("198.51.100.7", {"192.168.50.1"}),
            Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1")})},
      {"no default path: direct routes skipped, blackholes kept",
       no_path,
       Cat({Pin("192.0.2.10", {"192.168.50.1"}), Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1"),
            Hole("198.18.0.0/15")}),
       {Get("1.1.1.1")}},
      {"dual stack: IPv6 pins along their own paths, IPv6 direct route through the IPv6 gateway",
       dual,
       Cat({Pin("2001:db8::7", {"fe80::1%en0"}),
            Pin("198.51.100.7", {"192.168.50.1"}),
            Pin("2001:db8::10", {"fe80::1%en0"}),
            Tunnel("::/1"),
            Tunnel("8000::/1"),
            Tunnel("0.0.0.0/1"),
            Tunnel("128.0.0.0/1"),
            {kGet6Default},
            Via("2001:db8:1::/48", "fe80::1%en0"),
            Via("203.0.113.0/24", "192.168.50.1")})},
      {"IPv6 endpoint without a path of its own: through the IPv6 default gateway",
       dual,
       Cat({{Get("2001:db8::7"), kGet6Default, Host("delete", "2001:db8::7"),
             Host("add", "2001:db8::7", {"fe80::1%en0"})},
            Pin("198.51.100.7", {"192.168.50.1"}),
            Pin("2001:db8::10", {"fe80::1%en0"}),
            Tunnel("::/1"),
            Tunnel("8000::/1"),
            Tunnel("0.0.0.0/1"),
            Tunnel("128.0.0.0/1"),
            Via("2001:db8:1::/48", "fe80::1%en0"),
            Via("203.0.113.0/24", "192.168.50.1")}),
       {Get("2001:db8::7")}},
      // Never on the IPv4 path's interface, where an off-link IPv6 address is no neighbour.
      {"no IPv6 default route: IPv6 left unpinned and undirected, IPv4 as before",
       dual,
       Cat({{Get("2001:db8::7"), kGet6Default},
            Pin("198.51.100.7", {"192.168.50.1"}),
            Pin("2001:db8::10", {"fe80::1%en0"}),
            Tunnel("::/1"),
            Tunnel("8000::/1"),
            Tunnel("0.0.0.0/1"),
            Tunnel("128.0.0.0/1"),
            Via("203.0.113.0/24", "192.168.50.1")}),
       {Get("2001:db8::7"), kGet6Default},
       {"msg=\"wg: IPv6 endpoint left unpinned: no IPv6 default gateway\" endpoint=2001:db8::7",
        "msg=\"wg: IPv6 direct route left out: no IPv6 default gateway\" route=2001:db8:1::/48"}},
      {"no path for an IPv6 address at all, and no IPv4 default path",
       dual,
       Cat({{Get("2001:db8::7"), kGet6Default},
            Pin("198.51.100.7", {"192.168.50.1"}),
            {Get("2001:db8::10")},
            Tunnel("::/1"),
            Tunnel("8000::/1"),
            Tunnel("0.0.0.0/1"),
            Tunnel("128.0.0.0/1")}),
       {Get("1.1.1.1"), Get("2001:db8::7"), Get("2001:db8::10"), kGet6Default},
       {"endpoint=2001:db8::7", "endpoint=2001:db8::10", "route=2001:db8:1::/48"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p;
    for (const auto& get : c.not_in_table) p.NotInTable(get);
    Error err = p.Apply(c.cfg);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(p.Take(), Cat({Scrub(), {Get("1.1.1.1")}, c.want}));
    auto warn = p.Warnings();
    ASSERT_EQ(warn.size(), c.warnings.size());
    for (size_t i = 0; i < warn.size(); ++i) EXPECT_THAT(warn[i], HasSubstr(c.warnings[i]));
  }
}

// A pin or direct route left out for want of an IPv6 gateway is warned about once, not at every
// reconfiguration, and again only after it had a path in between.
TEST(RoutePlan, MissingIPv6GatewayWarnsOnce) {
  Plan p;
  p.no_v6_default = true;
  p.NotInTable(Get("2001:db8::7"));
  Config cfg;
  cfg.Peers = {Exit({"0.0.0.0/0"})};
  cfg.PhysicalEndpoints = {IPAddr::MustParse("2001:db8::7")};
  cfg.DirectRoutes = ParseAllowedIPs({"2001:db8:1::/48"});
  ASSERT_TRUE(p.Apply(cfg).ok());
  EXPECT_EQ(p.Warnings().size(), 2u);
  EXPECT_EQ(p.engine.pinnedForTest(), std::vector<IPAddr>{IPAddr::MustParse("192.0.2.10")});
  EXPECT_THAT(p.engine.routedForTest(),
              ::testing::Not(::testing::Contains(IPPrefix::MustParse("2001:db8:1::/48"))))
      << "a route never added is never deleted";

  // The refresh tries the pin again, through the default route looked up once for the plan.
  p.Take();
  ASSERT_TRUE(p.Apply(cfg).ok());
  ASSERT_TRUE(p.Apply(cfg).ok());
  EXPECT_TRUE(p.Take().empty());
  EXPECT_EQ(p.Warnings().size(), 2u);

  // A new full plan (a blocked prefix comes) looks the default route up again, and what was
  // warned about stays quiet.
  Config blocked = cfg;
  blocked.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
  ASSERT_TRUE(p.Apply(blocked).ok());
  EXPECT_THAT(p.Take(), ::testing::Contains(kGet6Default));
  EXPECT_EQ(p.Warnings().size(), 2u);

  // The IPv6 default route comes back: pinned and routed; when it goes again, a new warning.
  p.no_v6_default = false;
  ASSERT_TRUE(p.Apply(cfg).ok());
  Cmds cmds = p.Take();
  EXPECT_THAT(cmds, ::testing::Contains(Host("add", "2001:db8::7", {"fe80::1%en0"})));
  EXPECT_THAT(cmds, ::testing::Contains(Net("add", "2001:db8:1::/48", {"fe80::1%en0"})));
  EXPECT_EQ(p.Warnings().size(), 2u);
  p.no_v6_default = true;
  ASSERT_TRUE(p.Apply(blocked).ok());
  EXPECT_EQ(p.Warnings().size(), 4u);
}

TEST(RoutePlan, UnchangedInputsRefreshOnlyThePins) {
  Plan p;
  Config cfg;
  cfg.Peers = {Exit({"100.64.0.2/32", "0.0.0.0/0"}), Plain()};
  cfg.PhysicalEndpoints = {IPAddr::MustParse("198.51.100.7")};
  ASSERT_TRUE(p.Apply(cfg).ok());
  p.Take();

  // The same configuration, and one that changes only addresses: every pin is in place, so no
  // child process runs at all.
  ASSERT_TRUE(p.Apply(cfg).ok());
  EXPECT_TRUE(p.Take().empty());
  Config readdressed = cfg;
  readdressed.Addresses = ParseAllowedIPs({"100.64.0.1/32"});
  readdressed.ListenPort = 9;
  ASSERT_TRUE(p.Apply(readdressed).ok());
  EXPECT_TRUE(p.Take().empty());

  // The exit moves and a physical endpoint goes: one pin comes along the physical path found by
  // the full plan, without a look-up, and the old ones go in the form they were added.
  Config moved = cfg;
  moved.Peers[0].Endpoints = {"192.0.2.99:41641"};
  moved.PhysicalEndpoints = {};
  ASSERT_TRUE(p.Apply(moved).ok());
  EXPECT_EQ(p.Take(),
            (Cmds{Host("delete", "192.0.2.99"), Host("add", "192.0.2.99", {"192.168.50.1"}),
                  Host("delete", "198.51.100.7"), Host("delete", "192.0.2.10")}));
  EXPECT_EQ(p.engine.pinnedForTest(), std::vector<IPAddr>{IPAddr::MustParse("192.0.2.99")});

  // A failing refreshed pin is logged and left out.
  Config again = moved;
  again.Peers[0].Endpoints = {"[2001:db8::5]:41641"};
  p.Fail(Host("add", "2001:db8::5", {"fe80::1%en0"}));
  ASSERT_TRUE(p.Apply(again).ok());
  EXPECT_EQ(p.Take(),
            (Cmds{kGet6Default, Host("delete", "2001:db8::5"),
                  Host("add", "2001:db8::5", {"fe80::1%en0"}), Host("delete", "192.0.2.99")}));
  EXPECT_TRUE(p.engine.pinnedForTest().empty());
  auto warn = p.Warnings();
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("msg=\"wg: cannot pin refreshed physical endpoint\" "
                                 "endpoint=2001:db8::5 err="));

  // No exit any more and nothing pinned: a changed route input runs the full plan.
  Config plain;
  plain.Peers = {Plain()};
  ASSERT_TRUE(p.Apply(plain).ok());
  Cmds cmds = p.Take();
  EXPECT_EQ(cmds.front(), Net("delete", "100.64.0.2/32")) << "the old plan is cleared first";
}

TEST(RoutePlan, ScrubRunsOncePerEngineNotAfterARename) {
  Plan p;
  Config cfg;
  cfg.Peers = {Plain()};
  ASSERT_TRUE(p.Apply(cfg).ok());
  EXPECT_EQ(p.Take(), Cat({Scrub(), {Get("1.1.1.1")}, Tunnel("100.64.0.3/32")}));
  {
    std::lock_guard lock(p.engine.mu());
    p.engine.clearRoutesLocked();
  }
  p.engine.setInterfaceForTest("utun5");
  ASSERT_TRUE(p.Apply(cfg).ok());
  EXPECT_EQ(p.Take(),
            (Cmds{Net("delete", "100.64.0.3/32"), Get("1.1.1.1"), Net("delete", "100.64.0.3/32"),
                  Net("add", "100.64.0.3/32", {"-interface", "utun5"})}));
}

TEST(RoutePlan, NeverPinsRelayBridgeLoopback) {
  Plan p;
  Config cfg;
  // A relayed exit's endpoint is the relay bridge's loopback socket.
  cfg.Peers = {Exit({"0.0.0.0/0"}, {"127.0.0.1:40001"})};
  cfg.PhysicalEndpoints = {IPAddr::MustParse("127.0.0.1"),       IPAddr::MustParse("::1"),
                           IPAddr::MustParse("fe80::1%en0"),     IPAddr::MustParse("169.254.1.1"),
                           IPAddr::MustParse("224.0.0.251"),     IPAddr::MustParse("0.0.0.0"),
                           IPAddr::MustParse("100.64.0.9"),      IPAddr::MustParse("100.127.255.1"),
                           IPAddr::MustParse("::ffff:127.0.0.1")};
  ASSERT_TRUE(p.Apply(cfg).ok());
  for (const auto& cmd : p.Take()) {
    EXPECT_THAT(cmd, ::testing::Not(::testing::Contains("-host"))) << ::testing::PrintToString(cmd);
  }
  EXPECT_TRUE(desiredPinnedEndpoints(cfg).empty());
  // The first address past the mesh range is pinned again.
  cfg.PhysicalEndpoints = {IPAddr::MustParse("100.128.0.1")};
  EXPECT_EQ(desiredPinnedEndpoints(cfg), std::vector<IPAddr>{IPAddr::MustParse("100.128.0.1")});
}

TEST(RoutePlan, RefreshedPinNeverGoesThroughTunnel) {
  Plan p;
  // The routing table already sends the endpoint into the tunnel (say, through stale halves).
  p.fake.Script(Get("192.0.2.10"), {.output = PathAnswer("192.0.2.10", "link#12", "utun4")});
  Config cfg;
  cfg.Peers = {Exit({"0.0.0.0/0", "::/0"})};
  ASSERT_TRUE(p.Apply(cfg).ok());
  Cmds cmds = p.Take();
  EXPECT_EQ(Cmds(cmds.begin() + 5, cmds.begin() + 8), Pin("192.0.2.10", {"192.168.50.1"}))
      << "the pin follows the physical default path, not the tunnel";

  // A refreshed IPv6 pin goes through the IPv6 default route, asked for by name, never the
  // endpoint's own look-up nor the IPv4 path's interface.
  Config moved = cfg;
  moved.Peers[0].Endpoints = {"[2001:db8::5]:41641"};
  ASSERT_TRUE(p.Apply(moved).ok());
  cmds = p.Take();
  EXPECT_EQ(cmds,
            (Cmds{kGet6Default, Host("delete", "2001:db8::5"),
                  Host("add", "2001:db8::5", {"fe80::1%en0"}), Host("delete", "192.0.2.10")}));
}

TEST(RoutePlan, PinRemovedInTheFormAdded) {
  Plan p;
  p.fake.Script(Get("192.0.2.10"), {.output = PathAnswer("192.0.2.10", "link#5", "en0")});
  Config cfg;
  cfg.Peers = {Exit({"0.0.0.0/0"})};
  cfg.PhysicalEndpoints = {IPAddr::MustParse("2001:db8::7")};
  ASSERT_TRUE(p.Apply(cfg).ok());
  Cmds added = p.Take();
  EXPECT_THAT(added, ::testing::Contains(Host("add", "192.0.2.10", {"-interface", "en0"})));
  EXPECT_THAT(added, ::testing::Contains(Host("add", "2001:db8::7", {"fe80::1%en0"})));
  {
    std::lock_guard lock(p.engine.mu());
    p.engine.clearRoutesLocked();
  }
  EXPECT_EQ(p.Take(), (Cmds{Net("delete", "0.0.0.0/1"), Net("delete", "128.0.0.0/1"),
                            Host("delete", "2001:db8::7"), Host("delete", "192.0.2.10")}));
}

TEST(RoutePlan, RouteInputsEquality) {
  Config a;
  a.Peers = {Exit(), Plain()};
  a.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"addresses", [](Config& c) { c.Addresses = ParseAllowedIPs({"100.64.0.1/32"}); }, true},
      {"endpoints and keepalive",
       [](Config& c) {
         c.Peers[0].Endpoints = {};
         c.Peers[1].Keepalive = 0;
       },
       true},
      {"physical endpoints",
       [](Config& c) { c.PhysicalEndpoints = {IPAddr::MustParse("192.0.2.1")}; }, true},
      {"preshared key and port",
       [](Config& c) {
         c.Peers[0].PresharedKey = K(9);
         c.ListenPort = 7;
       },
       true},
      {"kill switch", [](Config& c) { c.KillSwitch = true; }, false},
      {"direct routes", [](Config& c) { c.DirectRoutes.clear(); }, false},
      {"block routes", [](Config& c) { c.BlockRoutes = ParseAllowedIPs({"::/1"}); }, false},
      {"peer order", [](Config& c) { std::swap(c.Peers[0], c.Peers[1]); }, false},
      {"peer key", [](Config& c) { c.Peers[1].PublicKey = K(7); }, false},
      {"allowed prefix order",
       [](Config& c) { std::swap(c.Peers[0].AllowedIPs[0], c.Peers[0].AllowedIPs[1]); }, false},
      {"one peer more", [](Config& c) { c.Peers.push_back(Plain(4, "100.64.0.4/32")); }, false},
  };
  for (const auto& c : cases) {
    Config b = a;
    c.change(b);
    EXPECT_EQ(unixTunnelRouteInputsEqual(a, b), c.equal) << c.name;
  }
}

// Whatever the map holds, the plan never crashes and never issues a command a Mac would refuse.
TEST(RoutePlan, HostileInputsGiveOnlyWellFormedCommands) {
  Plan p;
  Config cfg;
  cfg.KillSwitch = true;
  cfg.Peers = {
      Peer{K(1),
           {},
           {"", "[fe80::1%en0]:1", "not an endpoint", "1.2.3.4:99999"},
           ParseAllowedIPs({"0.0.0.0/0", "0.0.0.0/0", "::/0", "::ffff:10.0.0.0/104", "10.0.0.1/8"}),
           5},
      Peer{K(1), {}, {"[::ffff:192.0.2.10]:1"}, ParseAllowedIPs({"::/0", "10.0.0.1/8"}), 5},
      Peer{K(2), {}, {}, {}, 0},
  };
  cfg.PhysicalEndpoints = {IPAddr(), IPAddr::MustParse("fe80::2%en0"),
                           IPAddr::MustParse("2001:db8::1")};
  cfg.Peers[2].AllowedIPs.push_back(IPPrefix());
  cfg.DirectRoutes = ParseAllowedIPs({"::/0", "0.0.0.0/0", "2001:db8::/32"});
  cfg.DirectRoutes.push_back(IPPrefix());
  cfg.BlockRoutes = ParseAllowedIPs({"::ffff:0.0.0.0/96"});
  ASSERT_TRUE(p.Apply(cfg).ok());
  Cmds cmds = p.Take();
  EXPECT_GT(cmds.size(), 20u);
  for (const auto& cmd : cmds) {
    ASSERT_EQ(cmd[0], "/sbin/route");
    EXPECT_EQ(macos::CheckRoute(V(cmd.begin() + 1, cmd.end())), "")
        << ::testing::PrintToString(cmd);
  }
}

}  // namespace
}  // namespace qv::wgengine
