#include "internal/exitstack/nat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/macos/testing/tool_folder.h"

namespace qv::exitstack {
namespace {

using ::testing::HasSubstr;
using V = std::vector<std::string>;
using Reply = proc::FakeRunner::Reply;

const V kSysctl = {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=1"};
const V kRoute = {"/sbin/route", "-n", "get", "default"};
const V kPfEnable = {"/sbin/pfctl", "-e"};
const V kPfLoad = {"/sbin/pfctl", "-f", "-"};

std::string RouteDefault(const std::string& iface) {
  return "   route to: default\ndestination: default\n       mask: default\n"
         "    gateway: 198.18.0.2\n  interface: " +
         iface + "\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
}

const std::string kEn0Rules =
    "scrub-anchor \"com.apple/*\"\n"
    "nat on en0 inet from 100.64.0.0/10 to any -> (en0)\n"
    "nat-anchor \"com.apple/*\"\n"
    "rdr-anchor \"com.apple/*\"\n"
    "dummynet-anchor \"com.apple/*\"\n"
    "anchor \"com.apple/*\"\n"
    "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";

struct Fixture {
  Fixture()
      : logger(std::make_shared<log::Logger>(sink, log::Options{log::Level::kDebug, nullptr, {}})) {
  }
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  std::shared_ptr<log::Logger> logger;
  proc::FakeRunner tools;
};

TEST(NAT, EnableRunsForwardingUplinkPfAndLoadInOrder) {
  struct Case {
    const char* name;
    Reply pf_enable;
  };
  // pf already running makes -e fail; the load goes on regardless.
  for (const Case& c : {Case{"pf off", Reply{0, "", "pf enabled\n"}},
                        Case{"pf on", Reply{1, "", "pfctl: pf already enabled\n"}}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.tools.Script(kSysctl, {0, "net.inet.ip.forwarding: 0 -> 1\n"});
    f.tools.Script(kRoute, {0, RouteDefault("en0")});
    f.tools.Script(kPfEnable, c.pf_enable);
    f.tools.Script(kPfLoad, {0, ""});
    auto nat = New(f.logger, f.tools);
    ASSERT_TRUE(nat->Enable("100.64.0.0/10", "utun7").ok());
    EXPECT_EQ(f.tools.argvs(), (std::vector<V>{kSysctl, kRoute, kPfEnable, kPfLoad}));
    auto calls = f.tools.calls();
    EXPECT_EQ(calls[3].input, kEn0Rules);
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(calls[i].input.has_value());
    EXPECT_THAT(f.sink->Lines().back(),
                HasSubstr("msg=\"exit NAT enabled (macOS/pf)\" meshCIDR=100.64.0.0/10 uplink=en0"));
    EXPECT_EQ(static_cast<darwinNAT*>(nat.get())->uplink(), "en0");
  }
}

TEST(NAT, FailuresStopAtTheirStepWithTheirTexts) {
  struct Case {
    const char* name;
    Reply sysctl, route, load;
    std::string want;
    size_t calls;  // how many tools ran
  };
  const Reply ok{0, ""};
  const std::vector<Case> cases = {
      {"forwarding",
       {1, "", "sysctl: permission denied\n"},
       ok,
       ok,
       "exitstack: enable ip forwarding: sysctl [-w net.inet.ip.forwarding=1]: exit status 1: "
       "sysctl: permission denied",
       1},
      {"no default route",
       ok,
       {0, "   route to: default\n"},
       ok,
       "exitstack: detect uplink: no default-route interface found",
       2},
      {"route fails",
       ok,
       {1, "", "route: writing to routing socket: not in table\n"},
       ok,
       "exitstack: detect uplink: route get default: exit status 1: route: writing to routing "
       "socket: not in table",
       2},
      {"rejected load",
       ok,
       {0, RouteDefault("en0")},
       {1, "", "stdin:2: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n"},
       "exitstack: pfctl load: pfctl [-f -]: exit status 1: stdin:2: syntax error\npfctl: Syntax "
       "error in config file: pf rules not loaded",
       4},
      // The name goes into rule text: anything but a plain interface name stops before pf.
      {"name with a rule",
       ok,
       {0, RouteDefault("en0)\npass all")},
       ok,
       "exitstack: detect uplink: unusable interface name \"en0)\"",
       2},
      {"too long",
       ok,
       {0, RouteDefault("averyveryverylongname0")},
       ok,
       "exitstack: detect uplink: unusable interface name \"averyveryverylongname0\"",
       2},
      {"empty",
       ok,
       {0, "  interface:   \n"},
       ok,
       "exitstack: detect uplink: unusable interface name \"\"",
       2},
      {"blank inside",
       ok,
       {0, "  interface: en 0\n"},
       ok,
       "exitstack: detect uplink: unusable interface name \"en 0\"",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.tools.Script(kSysctl, c.sysctl);
    f.tools.Script(kRoute, c.route);
    f.tools.Script(kPfEnable, {0, ""});
    f.tools.Script(kPfLoad, c.load);
    auto nat = New(f.logger, f.tools);
    Error e = nat->Enable("100.64.0.0/10", "utun7");
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(f.tools.calls().size(), c.calls);
  }
}

TEST(NAT, DisableRunsNothingAndOnlyLogs) {
  Fixture f;
  auto nat = New(f.logger, f.tools);
  nat->Disable();
  EXPECT_TRUE(f.tools.calls().empty());
  ASSERT_EQ(f.sink->Lines().size(), 1u);
  EXPECT_THAT(f.sink->Lines()[0],
              HasSubstr("level=DEBUG msg=\"exit NAT: Disable is a no-op on macOS (rule persists "
                        "to avoid a pf reload race)\""));
}

// Through the stand-in: the tools' paths, arguments and the rule set on standard input are
// what a Mac would be given.
TEST(NAT, RecordModeRunGivesTheStandInTheMacForms) {
  macos::testing::ToolFolder folder;
  folder.Reply(kSysctl, "net.inet.ip.forwarding: 0 -> 1\n");
  folder.Reply(kRoute, RouteDefault("en0"));
  folder.Reply(kPfEnable, "", 1, "pfctl: pf already enabled\n");
  folder.Reply(kPfLoad, "");
  proc::RealRunner real;
  proc::ToolRunner tools(folder.root(), real);
  auto nat = New(log::Logger::Discard(), tools);
  ASSERT_TRUE(nat->Enable("100.64.0.0/10", "utun7").ok());
  auto calls = folder.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(folder.argvs(), (std::vector<V>{kSysctl, kRoute, kPfEnable, kPfLoad}));
  EXPECT_EQ(calls[3].input, kEn0Rules);
  EXPECT_EQ(calls[2].input, "") << "pfctl -e gets no input";
}

}  // namespace
}  // namespace qv::exitstack
