#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/netguard/enforcer.h"
#include "internal/netguard/policy.h"
#include "platform/base/quote.h"
#include "platform/macos/testing/tool_folder.h"
#include "test/support/temp_dir.h"

namespace qv::netguard {
namespace {

using ::testing::HasSubstr;
using V = std::vector<std::string>;
using Reply = proc::FakeRunner::Reply;
using net::AddrPort;
using net::IPPrefix;

const V kInfo = {"/sbin/pfctl", "-s", "info"};
const V kEnable = {"/sbin/pfctl", "-E"};
const V kDisable = {"/sbin/pfctl", "-d"};
const V kSystem = {"/sbin/pfctl", "-f", "/etc/pf.conf"};

const std::string kEnabledInfo =
    "Status: Enabled for 0 days 00:00:07           Debug: Urgent\n\nState Table"
    "                          Total             Rate\n  current entries                        0"
    "               \n";
const std::string kDisabledInfo =
    "Status: Disabled for 0 days 00:00:00           Debug: Urgent\n\nState Table"
    "                          Total             Rate\n  current entries                        0"
    "               \n";

Policy ArmedPolicy(std::string iface = "utun4") {
  Policy p;
  p.Enabled = true;
  p.TunnelEndpoints = {AddrPort::MustParse("198.18.0.2:51820")};
  p.RelayEndpoints = {AddrPort::MustParse("198.18.0.3:443")};
  p.ControlEndpoints = {AddrPort::MustParse("198.18.0.4:443")};
  p.AllowCIDRs = DefaultAllowCIDRs();
  p.TunnelInterface = std::move(iface);
  return p;
}

const std::string kArmedRules =
    "# Quorvalen kill switch (fail-closed)\n"
    "set block-policy drop\n"
    "set skip on lo0\n"
    "block out all\n"
    "pass out on utun4 all no state\n"
    "pass out to 10.0.0.0/8 no state\n"
    "pass out to 100.64.0.0/10 no state\n"
    "pass out to 127.0.0.0/8 no state\n"
    "pass out to 172.16.0.0/12 no state\n"
    "pass out to 192.168.0.0/16 no state\n"
    "pass out to ::1/128 no state\n"
    "pass out to fe80::/10 no state\n"
    "pass out proto udp to 198.18.0.2 port 51820 no state\n"
    "pass out proto tcp to 198.18.0.3 port 443 no state\n"
    "pass out proto tcp to 198.18.0.4 port 443 no state\n";

TEST(RenderPF, GivesTheFixedLinesInterfacePrefixesAndEndpointsInOrder) {
  EXPECT_EQ(RenderPF(ArmedPolicy()), kArmedRules);

  // No interface line; prefixes unmasked; IPv6 endpoints without brackets; a relay that is also
  // the control server gives its line twice.
  Policy p;
  p.Enabled = true;
  p.TunnelEndpoints = {AddrPort::MustParse("[2001:db8:1::2]:51820"),
                       AddrPort::MustParse("198.18.0.2:51820")};
  p.RelayEndpoints = {AddrPort::MustParse("198.18.0.3:443")};
  p.ControlEndpoints = {AddrPort::MustParse("198.18.0.3:443")};
  p.AllowCIDRs = {IPPrefix::MustParse("10.77.0.9/24")};
  EXPECT_EQ(RenderPF(p),
            "# Quorvalen kill switch (fail-closed)\n"
            "set block-policy drop\n"
            "set skip on lo0\n"
            "block out all\n"
            "pass out to 10.77.0.9/24 no state\n"
            "pass out proto udp to 198.18.0.2 port 51820 no state\n"
            "pass out proto udp to 2001:db8:1::2 port 51820 no state\n"
            "pass out proto tcp to 198.18.0.3 port 443 no state\n"
            "pass out proto tcp to 198.18.0.3 port 443 no state\n");
}

TEST(Sorted, ComparesTheTextByteByByteKeepsDuplicatesAndLeavesTheInput) {
  struct Case {
    const char* name;
    V in, want;
  };
  const std::vector<Case> endpoint_cases = {
      {"bracketed IPv6 after every IPv4",
       {"[2001:db8::1]:1", "255.255.255.255:65535", "1.2.3.4:5"},
       {"1.2.3.4:5", "255.255.255.255:65535", "[2001:db8::1]:1"}},
      {"text, not value", {"10.0.0.9:1", "10.0.0.10:1"}, {"10.0.0.10:1", "10.0.0.9:1"}},
      {"port as text", {"10.0.0.1:80", "10.0.0.1:443"}, {"10.0.0.1:443", "10.0.0.1:80"}},
      {"duplicates",
       {"10.0.0.1:1", "9.0.0.1:1", "10.0.0.1:1"},
       {"10.0.0.1:1", "10.0.0.1:1", "9.0.0.1:1"}},
      {"empty", {}, {}},
  };
  for (const Case& c : endpoint_cases) {
    SCOPED_TRACE(c.name);
    std::vector<AddrPort> in;
    for (const auto& s : c.in) in.push_back(AddrPort::MustParse(s));
    const std::vector<AddrPort> before = in;
    V got;
    for (const auto& ep : sortedEndpoints(in)) got.push_back(ep.String());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(in, before);
  }

  const std::vector<Case> prefix_cases = {
      {"defaults",
       {"127.0.0.0/8", "::1/128", "100.64.0.0/10", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
        "fe80::/10"},
       {"10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128",
        "fe80::/10"}},
      {"length as text", {"10.0.0.0/8", "10.0.0.0/16"}, {"10.0.0.0/16", "10.0.0.0/8"}},
      {"unmasked, duplicates",
       {"10.1.2.3/8", "10.0.0.0/8", "10.1.2.3/8"},
       {"10.0.0.0/8", "10.1.2.3/8", "10.1.2.3/8"}},
  };
  for (const Case& c : prefix_cases) {
    SCOPED_TRACE(c.name);
    std::vector<IPPrefix> in;
    for (const auto& s : c.in) in.push_back(IPPrefix::MustParse(s));
    const std::vector<IPPrefix> before = in;
    V got;
    for (const auto& p : sortedPrefixes(in)) got.push_back(p.String());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(in, before);
  }
}

struct Fixture {
  Fixture()
      : logger(std::make_shared<log::Logger>(sink, log::Options{log::Level::kDebug, nullptr, {}})) {
  }
  std::string RunFile(std::string_view name) const { return dir.File(name); }
  bool Has(std::string_view name) const {
    struct stat st;
    return ::lstat(RunFile(name).c_str(), &st) == 0;
  }
  V Files() const {
    V out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  V Load() const { return {"/sbin/pfctl", "-f", RunFile(kRuleFileName)}; }
  std::unique_ptr<DarwinEnforcer> Enforcer() { return NewEnforcer(logger, tools, dir.path()); }

  testsupport::TempDir dir{"qv-netguard"};
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  std::shared_ptr<log::Logger> logger;
  proc::FakeRunner tools;
};

// The steps a test can take on one enforcer.
enum class Step { kArm, kDisarm, kClear };

TEST(DarwinEnforcer, CommandsAndFilesFollowPfStatusLeftOverFilesAndTheCurrentPolicy) {
  const std::string rules(kRuleFileName), marker(kMarkerFileName), legacy(kLegacyRuleFileName);
  struct Case {
    const char* name;
    V files_before;
    Reply info;
    Reply enable;
    std::vector<Step> steps;
    std::function<std::vector<V>(const Fixture&)> want_calls;
    V files_after;
    bool armed_after;
    std::string last_error = {};  // what the last step fails with
  };
  const Reply ok{0, ""};
  const Reply on{0, kEnabledInfo};
  const Reply off{0, kDisabledInfo};
  const std::vector<Case> cases = {
      {"construction restores nothing",
       {rules, marker, legacy},
       on,
       ok,
       {},
       [](const Fixture&) { return std::vector<V>{}; },
       {legacy, marker, rules},
       false},
      {"disarm when idle runs nothing",
       {},
       on,
       ok,
       {Step::kDisarm},
       [](const Fixture&) { return std::vector<V>{}; },
       {},
       false},
      {"clear when idle runs nothing",
       {},
       on,
       ok,
       {Step::kClear},
       [](const Fixture&) { return std::vector<V>{}; },
       {},
       false},
      {"pf off: enable, mark, load",
       {},
       off,
       {0, "", "pf enabled\nToken : 1234\n"},
       {Step::kArm},
       [](const Fixture& f) {
         return std::vector<V>{kInfo, kEnable, f.Load()};
       },
       {marker, rules},
       true},
      // The status may come on standard error; the output is read combined.
      {"status on standard error",
       {},
       {0, "", kDisabledInfo},
       ok,
       {Step::kArm},
       [](const Fixture& f) {
         return std::vector<V>{kInfo, kEnable, f.Load()};
       },
       {marker, rules},
       true},
      {"pf on: no enable, no marker",
       {},
       on,
       ok,
       {Step::kArm},
       [](const Fixture& f) {
         return std::vector<V>{kInfo, f.Load()};
       },
       {rules},
       true},
      {"failed status is ignored",
       {},
       {1, "", "pfctl: /dev/pf: Permission denied\n"},
       ok,
       {Step::kArm},
       [](const Fixture& f) {
         return std::vector<V>{kInfo, f.Load()};
       },
       {rules},
       true},
      {"failed enable: nothing loaded, no marker, not armed",
       {},
       off,
       {1, "", "pfctl: DIOCSTART: Operation not permitted\n"},
       {Step::kArm},
       [](const Fixture&) {
         return std::vector<V>{kInfo, kEnable};
       },
       {},
       false,
       "netguard: pfctl enable: exit status 1: pfctl: DIOCSTART: Operation not permitted\n"},
      {"an existing marker is fine",
       {marker},
       off,
       ok,
       {Step::kArm},
       [](const Fixture& f) {
         return std::vector<V>{kInfo, kEnable, f.Load()};
       },
       {marker, rules},
       true},
      {"the same policy again runs nothing",
       {},
       on,
       ok,
       {Step::kArm, Step::kArm},
       [](const Fixture& f) {
         return std::vector<V>{kInfo, f.Load()};
       },
       {rules},
       true},
      {"we enabled pf: clear switches it off",
       {},
       off,
       ok,
       {Step::kArm, Step::kClear},
       [](const Fixture& f) {
         return std::vector<V>{kInfo, kEnable, f.Load(), kSystem, kDisable};
       },
       {},
       false},
      {"pf was on: disarm leaves it on",
       {},
       on,
       ok,
       {Step::kArm, Step::kDisarm},
       [](const Fixture& f) {
         return std::vector<V>{kInfo, f.Load(), kSystem};
       },
       {},
       false},
      {"an earlier marker switches pf off",
       {marker},
       on,
       ok,
       {Step::kArm, Step::kClear},
       [](const Fixture& f) {
         return std::vector<V>{kInfo, f.Load(), kSystem, kDisable};
       },
       {},
       false},
      {"left-over rules: disarm restores",
       {rules},
       on,
       ok,
       {Step::kDisarm},
       [](const Fixture&) { return std::vector<V>{kSystem}; },
       {},
       false},
      {"left-over rules and marker: clear restores",
       {rules, marker},
       on,
       ok,
       {Step::kClear},
       [](const Fixture&) {
         return std::vector<V>{kSystem, kDisable};
       },
       {},
       false},
      {"legacy file: armed apply restores first",
       {legacy},
       on,
       ok,
       {Step::kArm},
       [](const Fixture& f) {
         return std::vector<V>{kSystem, kInfo, f.Load()};
       },
       {rules},
       true},
      {"legacy file: disarm restores once",
       {legacy, marker},
       on,
       ok,
       {Step::kDisarm},
       [](const Fixture&) {
         return std::vector<V>{kSystem, kDisable};
       },
       {},
       false},
      {"a lone marker is no reason to restore",
       {marker},
       on,
       ok,
       {Step::kDisarm},
       [](const Fixture&) { return std::vector<V>{}; },
       {marker},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& name : c.files_before) f.dir.WriteFile(name, "left over\n");
    f.tools.Script(kInfo, c.info);
    f.tools.Script(kEnable, c.enable);
    f.tools.Script(kDisable, {0, "", "pf disabled\n"});
    f.tools.Script(kSystem, {0, "", "No ALTQ support in kernel\n"});
    f.tools.Script(f.Load(), ok);
    auto e = f.Enforcer();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step s = c.steps[i];
      Error err = s == Step::kArm      ? e->Apply(ArmedPolicy())
                  : s == Step::kDisarm ? e->Apply(Policy{})
                                       : e->Clear();
      if (i + 1 == c.steps.size() && !c.last_error.empty()) {
        EXPECT_EQ(err.message(), c.last_error);
      } else {
        EXPECT_TRUE(err.ok()) << err.message();
      }
    }
    EXPECT_EQ(f.tools.argvs(), c.want_calls(f));
    V files_after = c.files_after;
    std::sort(files_after.begin(), files_after.end());
    EXPECT_EQ(f.Files(), files_after);
    EXPECT_EQ(e->Current(), c.armed_after ? ArmedPolicy() : Policy{});
    if (c.armed_after) {
      EXPECT_EQ(testsupport::ReadFile(f.RunFile(kRuleFileName)), kArmedRules);
      struct stat st;
      ASSERT_EQ(::stat(f.RunFile(kRuleFileName).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_THAT(f.sink->Lines().back(),
                  HasSubstr("level=INFO msg=\"killswitch: pf ruleset applied\" tunnelEndpoints=1"));
    }
    if (f.Has(kMarkerFileName) && c.files_before.empty()) {
      struct stat st;
      ASSERT_EQ(::stat(f.RunFile(kMarkerFileName).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_size, 0);
    }
  }
}

TEST(DarwinEnforcer, RejectedLoadKeepsThePreviousRuleSetAndLeavesPfOn) {
  Fixture f;
  const std::string pf_out =
      f.RunFile(kRuleFileName) +
      ":5: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n";
  f.tools.Script(kInfo, {0, kDisabledInfo});
  f.tools.Script(kInfo, {0, kEnabledInfo});
  f.tools.Script(kEnable, {0, "", "pf enabled\n"});
  f.tools.Script(f.Load(), {0, ""});  // the first load succeeds
  f.tools.Script(f.Load(), {1, "", pf_out});
  auto e = f.Enforcer();
  ASSERT_TRUE(e->Apply(ArmedPolicy()).ok());

  Policy next = ArmedPolicy("utun9");
  Error err = e->Apply(next);
  EXPECT_EQ(err.message(), "netguard: pfctl load: exit status 1: " + pf_out);
  // pf still runs the first rule set, and the file says so for the next load or restore.
  EXPECT_EQ(testsupport::ReadFile(f.RunFile(kRuleFileName)), RenderPF(ArmedPolicy()));
  EXPECT_TRUE(f.Has(kMarkerFileName));
  EXPECT_EQ(e->Current(), ArmedPolicy());
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{kInfo, kEnable, f.Load(), kInfo, f.Load()}))
      << "pf stays on: no -d after the failure";

  // A failure to run pfctl at all reads the same way, with the runner's error.
  Fixture g;
  g.tools.Script(kInfo, {0, kEnabledInfo});
  g.tools.Script(g.Load(), {.error = Error::New("fork: resource temporarily unavailable")});
  err = g.Enforcer()->Apply(ArmedPolicy());
  EXPECT_EQ(err.message(), "netguard: pfctl load: fork: resource temporarily unavailable: ");
  EXPECT_FALSE(g.Has(kRuleFileName));
}

TEST(DarwinEnforcer, UnwritableRuleFileFailsBeforeAnyCommand) {
  Fixture f;
  proc::FakeRunner tools;
  auto e = NewEnforcer(f.logger, tools, f.RunFile("missing"));
  Error err = e->Apply(ArmedPolicy());
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(err.IsErrno(ENOENT)) << err.message();
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_EQ(e->Current(), Policy{});
}

// The marker only remembers who switched pf on for a later process; failing to write it must not
// stop the arming.
TEST(DarwinEnforcer, UnwritableMarkerOnlyWarns) {
  Fixture f;
  const std::string run = f.RunFile("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  f.tools.Script(kInfo, {0, kDisabledInfo});
  // pf switches on, and at that moment the run folder stops being a folder.
  f.tools.ScriptIf(
      [&](const V& argv) {
        if (argv != kEnable) return false;
        std::filesystem::rename(run, run + ".moved");
        f.dir.WriteFile("run", "");
        return true;
      },
      {0, "", "pf enabled\n"});
  const V load = {"/sbin/pfctl", "-f", run + "/" + std::string(kRuleFileName)};
  f.tools.Script(load, {0, ""});
  auto e = NewEnforcer(f.logger, f.tools, run);
  Error err = e->Apply(ArmedPolicy());
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{kInfo, kEnable, load}));
  EXPECT_EQ(e->Current(), ArmedPolicy());
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"killswitch: persist pf-enabled marker failed\" "
                                  "err="));
  EXPECT_THAT(lines[0], HasSubstr("Not a directory"));
  EXPECT_THAT(lines[1], HasSubstr("killswitch: pf ruleset applied"));

  // Without a marker, the enforcer's own memory still switches pf off on restore.
  f.tools.ClearCalls();
  f.tools.Script(kSystem, {0, ""});
  f.tools.Script(kDisable, {0, "", "pf disabled\n"});
  EXPECT_TRUE(e->Clear().ok());
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{kSystem, kDisable}));
}

// The name is pasted into rule text; anything but a plain interface name could add rules.
TEST(DarwinEnforcer, RefusesATunnelInterfaceNameThatIsNotAPlainName) {
  for (const std::string& bad : V{"utun4 all no state\npass out all", "utun 4", "utun4;", "a/b",
                                  "sixteen-chars-xx", std::string("utun\0", 5)}) {
    SCOPED_TRACE(bad);
    Fixture f;
    f.dir.WriteFile(kLegacyRuleFileName, "left over\n");
    auto e = f.Enforcer();
    Error err = e->Apply(ArmedPolicy(bad));
    EXPECT_EQ(err.message(), "netguard: invalid tunnel interface name " + Quote(bad));
    EXPECT_TRUE(f.tools.calls().empty());
    EXPECT_EQ(f.Files(), V{std::string(kLegacyRuleFileName)});
    if (bad.starts_with("utun4 all")) {
      EXPECT_EQ(err.message(),
                "netguard: invalid tunnel interface name \"utun4 all no state\\npass out all\"");
    }
    EXPECT_EQ(e->Current(), Policy{});
    // A disabled policy renders nothing, so its name does not matter.
    Policy off;
    off.TunnelInterface = bad;
    f.tools.Script(kSystem, {0, ""});
    EXPECT_TRUE(e->Apply(off).ok());
  }
  for (const std::string& good : V{"utun4", "en0.100", "bridge_0-x", "fifteen-chars-x"}) {
    SCOPED_TRACE(good);
    Fixture f;
    f.tools.Script(kInfo, {0, kEnabledInfo});
    f.tools.Script(f.Load(), {0, ""});
    EXPECT_TRUE(f.Enforcer()->Apply(ArmedPolicy(good)).ok());
    EXPECT_THAT(testsupport::ReadFile(f.RunFile(kRuleFileName)),
                HasSubstr("pass out on " + good + " all no state\n"));
  }
}

TEST(StubEnforcer, LogsAndKeepsThePolicyOnly) {
  Fixture f;
  auto e = NewStubEnforcer(f.logger);
  Policy p = ArmedPolicy();
  p.TunnelEndpoints.push_back(AddrPort::MustParse("[2001:db8:1::2]:51820"));
  ASSERT_TRUE(e->Apply(p).ok());
  EXPECT_EQ(e->Current(), p);
  ASSERT_TRUE(e->Clear().ok());
  EXPECT_EQ(e->Current(), Policy{});
  ASSERT_TRUE(e->Apply(Policy{}).ok());
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=INFO msg=\"killswitch: policy applied (stub)\" "
                                  "enabled=true allowCIDRs=7 tunnelEndpoints=2"));
  EXPECT_THAT(lines[1], HasSubstr("level=INFO msg=\"killswitch: cleared (stub)\""));
  EXPECT_THAT(lines[2], HasSubstr("msg=\"killswitch: policy applied (stub)\" enabled=false "
                                  "allowCIDRs=0 tunnelEndpoints=0"));
  EXPECT_TRUE(f.Files().empty());
}

// Through the stand-in in record mode: the paths and arguments a Mac's pfctl would be given.
TEST(DarwinEnforcer, RecordModeRunGivesPfctlTheMacForms) {
  macos::testing::ToolFolder folder;
  Fixture f;
  folder.Reply(kInfo, kDisabledInfo, 0,
               "No ALTQ support in kernel\nALTQ related functions disabled\n");
  folder.Reply(kEnable, "", 0, "pf enabled\nToken : 1234\n");
  folder.Reply(f.Load(), "", 0, "No ALTQ support in kernel\n");
  folder.Reply(kSystem, "");
  folder.Reply(kDisable, "", 0, "pf disabled\n");
  proc::RealRunner real;
  proc::ToolRunner tools(folder.root(), real);
  auto e = NewEnforcer(log::Logger::Discard(), tools, f.dir.path());
  ASSERT_TRUE(e->Apply(ArmedPolicy()).ok());
  EXPECT_EQ(f.Files(), (V{std::string(kRuleFileName), std::string(kMarkerFileName)}));
  ASSERT_TRUE(e->Clear().ok());
  EXPECT_EQ(folder.argvs(), (std::vector<V>{kInfo, kEnable, f.Load(), kSystem, kDisable}));
  for (const auto& call : folder.Calls()) EXPECT_EQ(call.input, "") << "pfctl reads no input";
  EXPECT_TRUE(f.Files().empty());
}

}  // namespace
}  // namespace qv::netguard
