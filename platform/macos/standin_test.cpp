#include "platform/macos/standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/bytes.h"
#include "platform/macos/pf_rules.h"
#include "platform/macos/resolver_layout.h"
#include "platform/macos/route_layout.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/macos/tools.h"
#include "platform/proc/runner.h"
#include "test/support/peer_process.h"

namespace qv::macos {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ToolFolder;
using V = std::vector<std::string>;

struct Ran {
  int exit = -1;
  std::string out;  // standard output only
  std::string all;  // standard output and standard error
};

// Runs a macOS tool path through the folder the way the engine does.
Ran RunMac(const ToolFolder& folder, const V& argv, std::optional<std::string> input = {}) {
  proc::RealRunner real;
  proc::ToolRunner tools(folder.root(), real);
  proc::Command cmd{.path = argv[0], .args = V(argv.begin() + 1, argv.end()), .input = input};
  cmd.check_exit = false;
  Ran r;
  auto all = tools.Run(Background(), cmd);
  if (!all.ok()) {
    ADD_FAILURE() << all.error().message();
    return r;
  }
  r.exit = all->exit_code;
  r.all = all->output;
  cmd.merge_stderr = false;
  folder.ClearLog();
  auto out = tools.Run(Background(), cmd);
  if (out.ok()) r.out = out->output;
  return r;
}

TEST(StandIn, DispatchesOnTheMacPathEndingArgv0) {
  ToolFolder folder;
  folder.Add({.argv = {"/sbin/route"}, .prefix = true, .stdout_text = "route\n"});
  folder.Add({.argv = {"/sbin/ifconfig"}, .prefix = true, .stdout_text = "ifconfig\n"});
  EXPECT_EQ(RunMac(folder, {"/sbin/route", "-n", "get", "default"}).out, "route\n");
  EXPECT_EQ(RunMac(folder, {"/sbin/ifconfig", "utun4", "up"}).out, "ifconfig\n");

  // Other names, and the binary itself, are not tools.
  namespace fs = std::filesystem;
  fs::path real = fs::read_symlink(folder.Tool("/sbin/route"));
  for (const char* odd : {"sbin/routed", "bin/route", "sbin/ifconfig2"}) {
    fs::path link = fs::path(folder.root()) / odd;
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    proc::Command cmd{.path = link.string(), .args = {"-n", "get", "default"}};
    cmd.check_exit = false;
    auto out = proc::Run(Background(), cmd);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->exit_code, kExitUnknownTool) << odd;
    EXPECT_THAT(out->output, HasSubstr("names no macOS tool")) << odd;
  }
  std::string folder_name;
  EXPECT_EQ(FindTool("/sbin/route", &folder_name), nullptr) << "the host's own root is no folder";
  const Tool* t = FindTool("/tmp/x/sbin/route", &folder_name);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->path, "/sbin/route");
  EXPECT_EQ(folder_name, "/tmp/x");
}

TEST(StandIn, RecordModeAnswersFromTheFirstFittingRuleAndLogsEveryCall) {
  ToolFolder folder;
  const V get = {"/sbin/route", "-n", "get", "192.0.2.1"};
  folder.Add({.argv = get, .stdout_text = "first\n", .times = 2});
  folder.Add({.argv = {"/sbin/route", "-n", "get"},
              .prefix = true,
              .stdout_text = "prefix\n",
              .stderr_text = "warn\n",
              .exit = 3});
  folder.Add({.argv = get, .stdout_text = "never: the prefix rule comes first\n"});
  folder.Add({.argv = {"/sbin/route", "-n", "delete"}, .prefix = true, .exit = 1, .times = 1});

  proc::RealRunner real;
  proc::ToolRunner tools(folder.root(), real);
  auto run = [&](const V& argv) {
    proc::Command cmd{.path = argv[0], .args = V(argv.begin() + 1, argv.end())};
    cmd.check_exit = false;
    auto out = tools.Run(Background(), cmd);
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::make_pair(out->exit_code, out->output)
                    : std::make_pair(-1, std::string());
  };
  const V del = {"/sbin/route", "-n", "delete", "-net", "10.0.0.0/8"};
  EXPECT_EQ(run(get), std::make_pair(0, std::string("first\n")));
  EXPECT_EQ(run(get), std::make_pair(0, std::string("first\n")));
  EXPECT_EQ(run(get), std::make_pair(3, std::string("prefix\nwarn\n")));
  EXPECT_EQ(run(del), std::make_pair(1, std::string()));
  auto none = run(del);
  EXPECT_EQ(none.first, kExitNoRule);
  EXPECT_THAT(none.second, HasSubstr("no rule answers /sbin/route -n delete -net 10.0.0.0/8"));

  auto calls = folder.Calls();
  ASSERT_EQ(calls.size(), 5u);
  std::vector<std::optional<int>> rules;
  for (const auto& c : calls) rules.push_back(c.rule);
  EXPECT_EQ(rules, (std::vector<std::optional<int>>{0, 0, 1, 3, std::nullopt}));
  EXPECT_EQ(calls[4].exit, kExitNoRule);
  EXPECT_FALSE(calls[0].input.has_value()) << "route never reads standard input";
  EXPECT_EQ(folder.argvs(), (std::vector<V>{get, get, get, del, del}));
}

TEST(StandIn, RefusesFormsTheDaemonNeverIssues) {
  ToolFolder folder;
  folder.Add({.argv = {"/sbin/route"}, .prefix = true});
  folder.Add({.argv = {"/sbin/ifconfig"}, .prefix = true});
  const std::vector<V> issued = {
      {"/sbin/route", "-n", "get", "default"},
      {"/sbin/route", "-n", "get", "-inet6", "default"},
      {"/sbin/route", "-n", "get", "1.1.1.1"},
      {"/sbin/route", "-n", "get", "-inet6", "2001:db8::1"},
      {"/sbin/route", "-n", "get", "-inet6", "::ffff:192.0.2.1"},
      {"/sbin/route", "-n", "get", "-inet6", "fe80::1%en0"},
      {"/sbin/route", "-n", "add", "-net", "10.0.0.0/8", "-interface", "utun4"},
      {"/sbin/route", "-n", "add", "-inet6", "-net", "::/1", "-interface", "utun4"},
      {"/sbin/route", "-n", "add", "-net", "10.0.0.1/8", "192.168.1.1"},
      {"/sbin/route", "-n", "add", "-inet6", "-net", "2001:db8::/32", "fe80::1%en0"},
      {"/sbin/route", "-n", "add", "-net", "0.0.0.0/1", "127.0.0.1", "-blackhole"},
      {"/sbin/route", "-n", "add", "-inet6", "-net", "8000::/1", "::1", "-blackhole"},
      {"/sbin/route", "-n", "delete", "-net", "10.0.0.0/8"},
      {"/sbin/route", "-n", "delete", "-inet6", "-net", "::/1", "-interface", "utun4"},
      {"/sbin/route", "-n", "add", "-host", "192.0.2.7", "192.168.1.1"},
      {"/sbin/route", "-n", "add", "-host", "192.0.2.7", "fe80::1%en0"},
      {"/sbin/route", "-n", "add", "-inet6", "-host", "2001:db8::7", "-interface", "en0"},
      {"/sbin/route", "-n", "delete", "-host", "192.0.2.7"},
      {"/sbin/ifconfig", "utun4", "up"},
      {"/sbin/ifconfig", "utun4", "inet", "100.64.0.1", "100.64.0.1", "alias"},
      {"/sbin/ifconfig", "utun4", "inet6", "fd7a:115c:a1e0::1", "prefixlen", "128", "alias"},
      {"/sbin/ifconfig", "utun4", "inet6", "::ffff:100.64.0.1", "prefixlen", "128", "alias"},
      {"/sbin/ifconfig", "utun4", "inet", "100.64.0.1", "-alias"},
      {"/sbin/ifconfig", "utun4", "inet6", "fd7a:115c:a1e0::1", "-alias"},
      {"/sbin/ifconfig", "utun4", "inet6", "::ffff:100.64.0.1", "-alias"},
      {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"},
  };
  for (const auto& argv : issued) EXPECT_EQ(RunMac(folder, argv).exit, 0) << argv[3];
  EXPECT_TRUE(folder.TakeRefusals().empty());

  const std::vector<V> refused = {
      {"/sbin/route", "get", "1.1.1.1"},
      {"/sbin/route", "-n", "get", "-inet6", "1.1.1.1"},
      {"/sbin/route", "-n", "get", "2001:db8::1"},
      {"/sbin/route", "-n", "get", "-inet6", "default", "extra"},
      {"/sbin/route", "-n", "get", "1.1.1.1", "extra"},
      {"/sbin/route", "-n", "flush"},
      {"/sbin/route", "-n", "add", "-inet6", "-net", "10.0.0.0/8", "-interface", "utun4"},
      {"/sbin/route", "-n", "add", "-net", "::/1", "-interface", "utun4"},
      {"/sbin/route", "-n", "add", "-net", "10.0.0.0/8"},
      {"/sbin/route", "-n", "add", "-net", "10.0.0.0/8", "-iface", "utun4"},
      {"/sbin/route", "-n", "add", "-net", "10.0.0.0/8", "-interface", "utun4;rm"},
      {"/sbin/route", "-n", "add", "-net", "10.0.0.0/8", "2001:db8::1"},
      {"/sbin/route", "-n", "add", "-net", "0.0.0.0/1", "::1", "-blackhole"},
      {"/sbin/route", "-n", "add", "-net", "0.0.0.0/1", "127.0.0.2", "-blackhole"},
      {"/sbin/route", "-n", "add", "-host", "192.0.2.7", "127.0.0.1", "-blackhole"},
      {"/sbin/route", "-n", "delete", "-host", "192.0.2.7", "-interface", "en0"},
      {"/sbin/route", "-n", "delete", "-net", "10.0.0.0/8", "192.168.1.1"},
      {"/sbin/route", "-n", "add", "-net", "10.0.0.0", "-interface", "utun4"},
      {"/sbin/route", "-n", "add", "-host", "example.com", "192.168.1.1"},
      {"/sbin/ifconfig", "utun4", "inet", "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1", "alias"},
      {"/sbin/ifconfig", "utun4", "inet", "100.64.0.1", "100.64.0.2", "alias"},
      {"/sbin/ifconfig", "utun4", "inet6", "100.64.0.1", "prefixlen", "128", "alias"},
      {"/sbin/ifconfig", "utun4", "inet6", "fd7a::1", "prefixlen", "64", "alias"},
      {"/sbin/ifconfig", "utun4", "inet", "fd7a:115c:a1e0::1", "-alias"},
      {"/sbin/ifconfig", "utun4", "inet6", "100.64.0.1", "-alias"},
      {"/sbin/ifconfig", "utun4", "inet6", "fe80::1%utun4", "-alias"},
      {"/sbin/ifconfig", "utun4", "inet", "100.64.0.1", "100.64.0.1", "-alias"},
      {"/sbin/ifconfig", "utun4", "inet6", "fd7a:115c:a1e0::1", "prefixlen", "128", "-alias"},
      {"/sbin/ifconfig", "utun4", "inet", "100.64.0.1", "delete"},
      {"/sbin/ifconfig", "utun4", "inet", "100.64.0.1", "-alias", "extra"},
      {"/sbin/ifconfig", "utun4;x", "inet", "100.64.0.1", "-alias"},
      {"/sbin/ifconfig", "utun4", "down"},
      {"/sbin/ifconfig", "-a"},
      {"/sbin/ifconfig"},
      {"/usr/sbin/ioreg", "-l"},
      {"/usr/sbin/ioreg", "-rd1", "-c", "IOUSBHostDevice"},
      {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice", "-a"},
      {"/usr/sbin/ioreg", "-c", "IOPlatformExpertDevice", "-rd1"},
      {"/usr/sbin/ioreg"},
  };
  for (const auto& argv : refused) {
    Ran r = RunMac(folder, argv);
    EXPECT_EQ(r.exit, kExitRefused) << ::testing::PrintToString(argv);
    EXPECT_THAT(r.all, HasSubstr("refused")) << ::testing::PrintToString(argv);
    EXPECT_EQ(r.out, "") << "nothing on standard output";
  }
  // Each refused call was run twice by RunMac.
  EXPECT_EQ(folder.TakeRefusals().size(), 2 * refused.size());
}

TEST(StandIn, IoregReportsThePlatformUUIDFromStateUnlessARuleAnswers) {
  ToolFolder folder;
  const V call = {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
  const std::string head =
      "+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000239, registered, matched, active, "
      "busy 0 (186 ms), retain 36>\n    {\n      \"IOPlatformSerialNumber\" = \"C02XK0HYJGH5\"\n";
  const std::string tail = "      \"model\" = <\"Mac14,2\">\n    }\n\n";
  struct Case {
    std::optional<std::string> uuid;
    std::string want;
  };
  const Case cases[] = {
      {"6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4",
       head + "      \"IOPlatformUUID\" = \"6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4\"\n" + tail},
      {"", head + "      \"IOPlatformUUID\" = \"\"\n" + tail},
      {std::nullopt, head + tail},
  };
  for (const auto& c : cases) {
    folder.SetPlatformUUID(c.uuid);
    Ran r = RunMac(folder, call);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, c.want) << c.uuid.value_or("(none)");
    EXPECT_EQ(r.all, c.want) << "nothing on standard error";
  }
  // A rule answers first, so a test can make the tool fail.
  folder.Add({.argv = call, .stderr_text = "ioreg: failed\n", .exit = 1});
  Ran r = RunMac(folder, call);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.all, "ioreg: failed\n");
}

TEST(StandIn, BadSetupExitsWithTheReason) {
  struct Case {
    const char* name;
    std::string mode;
    std::string script;  // "" leaves no script
    const char* want;
  };
  const std::vector<Case> cases = {
      {"unknown mode", "replay", "", "unknown mode \"replay\""},
      {"malformed script", "record", "{\"rules\": [", "script.json"},
      {"unknown key", "record", R"({"rules": [{"argv": ["/sbin/route"], "stdot": "x"}]})",
       "unknown key \"stdot\""},
      {"no argv", "record", R"({"rules": [{"stdout": "x"}]})", "needs argv"},
      {"both argv forms", "record", R"({"rules": [{"argv": [], "argv_prefix": []}]})",
       "needs one argv"},
      {"bad times", "record", R"({"rules": [{"argv": [], "times": 0}]})", "times"},
      {"bad exit", "record", R"({"rules": [{"argv": [], "exit": 300}]})", "exit must be"},
      {"not an object", "record", "[]", "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFolder folder;
    folder.SetMode(c.mode);
    if (!c.script.empty()) folder.WriteScript(c.script);
    Ran r = RunMac(folder, {"/sbin/route", "-n", "get", "default"});
    EXPECT_EQ(r.exit, kExitBadSetup);
    EXPECT_THAT(r.all, HasSubstr(c.want));
  }

  // No script at all: every call finds no rule.
  ToolFolder bare;
  std::filesystem::remove(std::filesystem::path(bare.root()) / "standin" / "script.json");
  EXPECT_EQ(RunMac(bare, {"/sbin/route", "-n", "get", "default"}).exit, kExitNoRule);

  // A log that cannot be opened for writing (a folder in its place, which stops root too).
  ToolFolder unwritable;
  unwritable.Reply({"/sbin/route", "-n", "get", "default"}, "x");
  std::filesystem::create_directory(std::filesystem::path(unwritable.root()) / "standin" /
                                    "log.jsonl");
  Ran r = RunMac(unwritable, {"/sbin/route", "-n", "get", "default"});
  EXPECT_EQ(r.exit, kExitBadSetup);
  EXPECT_THAT(r.all, HasSubstr("log.jsonl"));
}

TEST(StandIn, ConcurrentCallersShareTimesAndLogWholeLines) {
  ToolFolder folder;
  const V get = {"/sbin/route", "-n", "get", "default"};
  folder.Add({.argv = get, .stdout_text = "limited\n", .times = 25});
  folder.Add({.argv = get, .stdout_text = "rest\n"});
  constexpr int kThreads = 8, kEach = 12;
  std::atomic<int> limited{0}, rest{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        proc::RealRunner real;
        proc::ToolRunner tools(folder.root(), real);
        for (int i = 0; i < kEach; ++i) {
          auto out = tools.Run(
              Background(), proc::Command{.path = get[0], .args = V(get.begin() + 1, get.end())});
          if (!out.ok()) continue;
          (out->output == "limited\n" ? limited : rest)++;
        }
      });
    }
  }
  EXPECT_EQ(limited.load(), 25);
  EXPECT_EQ(rest.load(), kThreads * kEach - 25);
  auto calls = folder.Calls();
  EXPECT_EQ(calls.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& c : calls) EXPECT_EQ(c.argv, get);
}

TEST(RouteLayout, MacTextsByteForByte) {
  EXPECT_EQ(FormatRouteGet({.route_to = "1.1.1.1",
                            .destination = "default",
                            .mask = "default",
                            .gateway = "192.168.50.1",
                            .interface = "en0",
                            .flags = "UP,GATEWAY,DONE,STATIC,PRCLONING"}),
            "   route to: 1.1.1.1\n"
            "destination: default\n"
            "       mask: default\n"
            "    gateway: 192.168.50.1\n"
            "  interface: en0\n"
            "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
            " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
            "       0         0         0         0         0         0      1500         0  \n");
  // A host route on an interface: no mask, no gateway line.
  EXPECT_EQ(FormatRouteGet({.route_to = "192.0.2.7",
                            .destination = "192.0.2.7",
                            .interface = "utun4",
                            .flags = "UP,HOST,DONE,STATIC",
                            .mtu = 1280}),
            "   route to: 192.0.2.7\n"
            "destination: 192.0.2.7\n"
            "  interface: utun4\n"
            "      flags: <UP,HOST,DONE,STATIC>\n"
            " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
            "       0         0         0         0         0         0      1280         0  \n");
  EXPECT_EQ(MaskText(8, false), "255.0.0.0");
  EXPECT_EQ(MaskText(1, false), "128.0.0.0");
  EXPECT_EQ(MaskText(0, false), "0.0.0.0");
  EXPECT_EQ(MaskText(64, true), "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(RouteChangeLine("add", false, "10.0.0.0", "gateway utun4"),
            "add net 10.0.0.0: gateway utun4\n");
  EXPECT_EQ(RouteChangeLine("delete", false, "10.0.0.0", "not in table"),
            "delete net 10.0.0.0: not in table\n");
  EXPECT_EQ(IfconfigNoSuchInterface("utun9"), "ifconfig: interface utun9 does not exist\n");
}

}  // namespace
}  // namespace qv::macos

namespace qv::macos {
namespace {

TEST(StandIn, ResolverAndNatToolsAcceptOnlyTheIssuedForms) {
  ToolFolder folder;
  for (const char* tool :
       {"/sbin/pfctl", "/usr/sbin/scutil", "/usr/sbin/networksetup", "/usr/sbin/ipconfig",
        "/usr/sbin/sysctl", "/usr/bin/dscacheutil", "/usr/bin/killall"}) {
    folder.Add({.argv = {tool}, .prefix = true});
  }
  const std::vector<V> issued = {
      {"/usr/sbin/scutil", "--dns"},
      {"/usr/sbin/networksetup", "-listnetworkserviceorder"},
      {"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"},
      {"/usr/sbin/networksetup", "-getdnsservers", "Office (VPN) Link"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "127.0.0.1"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1", "2001:db8::1"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "fe80::1%en0"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "Empty"},
      {"/usr/sbin/ipconfig", "getpacket", "en0"},
      {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=1"},
      {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"},
      {"/sbin/pfctl", "-e"},
      {"/sbin/pfctl", "-d"},
      {"/sbin/pfctl", "-f", "-"},
      {"/sbin/pfctl", "-E"},
      {"/sbin/pfctl", "-s", "info"},
      {"/sbin/pfctl", "-f", "/etc/pf.conf"},
      {"/sbin/pfctl", "-f", "/var/run/quorvalen-killswitch.pf.conf"},
      {"/sbin/pfctl", "-f", "/tmp/qv-x/quorvalen-killswitch.pf.conf"},
      {"/usr/bin/dscacheutil", "-flushcache"},
      {"/usr/bin/killall", "-HUP", "mDNSResponder"},
  };
  for (const auto& argv : issued) {
    EXPECT_EQ(RunMac(folder, argv, "").exit, 0) << ::testing::PrintToString(argv);
  }
  EXPECT_TRUE(folder.TakeRefusals().empty());

  const std::vector<V> refused = {
      {"/usr/sbin/scutil"},
      {"/usr/sbin/scutil", "--dns", "extra"},
      {"/usr/sbin/scutil", "--proxy"},
      {"/usr/sbin/networksetup"},
      {"/usr/sbin/networksetup", "-listallnetworkservices"},
      {"/usr/sbin/networksetup", "-listnetworkserviceorder", "x"},
      {"/usr/sbin/networksetup", "-getdnsservers"},
      {"/usr/sbin/networksetup", "-getdnsservers", ""},
      {"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi", "x"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "dns.example"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1", "Empty"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi\nFi", "1.1.1.1"},
      {"/usr/sbin/ipconfig", "getpacket"},
      {"/usr/sbin/ipconfig", "getpacket", "en0;x"},
      {"/usr/sbin/ipconfig", "getifaddr", "en0"},
      {"/usr/sbin/sysctl", "net.inet.ip.forwarding"},
      {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=2"},
      {"/usr/sbin/sysctl", "-w", "kern.hostname=x"},
      {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=1", "x"},
      {"/sbin/pfctl", "-F", "all"},
      {"/sbin/pfctl", "-f", "/etc/passwd"},
      {"/sbin/pfctl", "-f", "quorvalen-killswitch.pf.conf"},
      {"/sbin/pfctl", "-f", "/quorvalen-killswitch.pf.conf"},
      {"/sbin/pfctl", "-f", "/var/run/../etc/quorvalen-killswitch.pf.conf"},
      {"/sbin/pfctl", "-f", "/var/run/quorvalen-killswitch.pf.conf.bak"},
      {"/sbin/pfctl", "-s", "rules"},
      {"/sbin/pfctl", "-s", "info", "-v"},
      {"/sbin/pfctl", "-X", "1234"},
      {"/sbin/pfctl", "-e", "-d"},
      {"/sbin/pfctl"},
      {"/usr/bin/dscacheutil", "-q", "host"},
      {"/usr/bin/killall", "mDNSResponder"},
      {"/usr/bin/killall", "-HUP", "Finder"},
      {"/usr/bin/killall", "-9", "mDNSResponder"},
  };
  for (const auto& argv : refused) {
    Ran r = RunMac(folder, argv, "");
    EXPECT_EQ(r.exit, kExitRefused) << ::testing::PrintToString(argv);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(argv);
  }
  EXPECT_EQ(folder.TakeRefusals().size(), 2 * refused.size());
}

// Only pfctl reads its standard input; the rule set reaches the log whole.
TEST(StandIn, PfctlRuleSetIsLoggedFromStandardInput) {
  ToolFolder folder;
  folder.Reply({"/sbin/pfctl", "-f", "-"}, "");
  folder.Reply({"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=1"},
               "net.inet.ip.forwarding: 0 -> 1\n");
  const std::string rules = "nat on en0 inet from 100.64.0.0/10 to any -> (en0)\n";
  EXPECT_EQ(RunMac(folder, {"/sbin/pfctl", "-f", "-"}, rules).exit, 0);
  EXPECT_EQ(RunMac(folder, {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=1"}).out,
            "net.inet.ip.forwarding: 0 -> 1\n");
  auto calls = folder.Calls();
  ASSERT_EQ(calls.size(), 1u);  // RunMac clears the log between its two runs
  EXPECT_FALSE(calls[0].input.has_value());
  folder.ClearLog();
  RunMac(folder, {"/sbin/pfctl", "-f", "-"}, rules);
  calls = folder.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, rules);
}

// Each line of the kill switch's dialect after the block, as the accept it compiles to.
TEST(PfRules, EachFilterLineCompilesToItsAccept) {
  const std::string head =
      "# Quorvalen kill switch (fail-closed)\nset block-policy drop\nset skip on lo0\n"
      "block out all\n";
  struct Case {
    std::string line, rule;
  };
  const std::vector<Case> cases = {
      {"pass out on utun4 all no state", "oifname \"utun4\" accept"},
      {"pass out to 10.0.0.0/8 no state", "ip daddr 10.0.0.0/8 accept"},
      {"pass out to 10.77.0.9/24 no state", "ip daddr 10.77.0.0/24 accept"},
      {"pass out to fe80::/10 no state", "ip6 daddr fe80::/10 accept"},
      {"pass out to ::1/128 no state", "ip6 daddr ::1/128 accept"},
      {"pass out proto udp to 198.18.0.2 port 51820 no state",
       "ip daddr 198.18.0.2 udp dport 51820 accept"},
      {"pass out proto tcp to 198.18.0.3 port 443 no state",
       "ip daddr 198.18.0.3 tcp dport 443 accept"},
      {"pass out proto udp to 2001:db8:1::2 port 51820 no state",
       "ip6 daddr 2001:db8:1::2 udp dport 51820 accept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PfRuleSet r = CompilePf(head + c.line + "\n");
    EXPECT_EQ(r.bad_line, 0) << r.why;
    EXPECT_TRUE(r.blocks);
    EXPECT_THAT(r.filter, ElementsAre("oifname \"lo\" accept", c.rule));
    EXPECT_TRUE(r.nat.empty());
  }
  // The chain drops what no rule passes; its rules are replaced in one transaction that keeps
  // the chains hooked.
  std::string table = PfReplaceTable(CompilePf(head + cases[0].line + "\n"));
  EXPECT_EQ(table,
            "table inet qv_pf {\n"
            "  chain nat_postrouting {\n"
            "    type nat hook postrouting priority srcnat; policy accept;\n  }\n"
            "  chain filter_output {\n"
            "    type filter hook output priority filter; policy drop;\n  }\n}\n"
            "flush chain inet qv_pf nat_postrouting\n"
            "flush chain inet qv_pf filter_output\n"
            "add rule inet qv_pf filter_output oifname \"lo\" accept\n"
            "add rule inet qv_pf filter_output oifname \"utun4\" accept\n");
  EXPECT_THAT(table, Not(HasSubstr("delete"))) << "never deletes a chain between loads";
  // Without a block nothing drops.
  PfRuleSet open = CompilePf("set block-policy drop\nset skip on lo0\n");
  EXPECT_EQ(open.bad_line, 0);
  EXPECT_FALSE(open.blocks);
  EXPECT_TRUE(open.filter.empty());
  EXPECT_THAT(PfReplaceTable(open), HasSubstr("priority filter; policy accept;"));
}

TEST(PfRules, RefusesUnknownAndMisorderedLinesAtTheirLine) {
  struct Case {
    std::string text;
    int line;
  };
  const std::vector<Case> cases = {
      {"pass out to 10.0.0.0/8 no state\nblock out all\n", 1},
      {"# c\nset skip on lo0\npass out on utun4 all no state\n", 3},
      {"block out all\npass out to 10.0.0.0/8 no state\nblock out all\n", 3},
      {"block out all\npass out all\n", 2},
      {"block all\n", 1},
      {"block out all\npass in all no state\n", 2},
      {"block out all\npass out to 10.0.0.0/8\n", 2},
      {"block out all\npass out to 10.0.0.1 no state\n", 2},
      {"block out all\npass out to 10.0.0.0/33 no state\n", 2},
      {"block out all\npass out on utun4;pass all no state\n", 2},
      {"block out all\npass out on sixteen-chars-xx all no state\n", 2},
      {"block out all\npass out proto icmp to 10.0.0.1 port 1 no state\n", 2},
      {"block out all\npass out proto udp to 10.0.0.1 port 0 no state\n", 2},
      {"block out all\npass out proto udp to 10.0.0.1 port 65536 no state\n", 2},
      {"block out all\npass out proto udp to [2001:db8::1] port 1 no state\n", 2},
      {"block out all\npass out proto udp to fe80::1%en0 port 1 no state\n", 2},
      {"block out all\npass out proto tcp to 10.0.0.1 port 443 keep state\n", 2},
      {"set block-policy return\n", 1},
      {"set skip on en0\n", 1},
      {"block out all\n\n\nfoo\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PfRuleSet r = CompilePf(c.text);
    EXPECT_EQ(r.bad_line, c.line);
    EXPECT_THAT(r.why, HasSubstr(StrCat("line ", c.line, " ")));
  }
}

std::string Sample(const std::string& name) {
  std::string path = testsupport::SourceDir() + "/testdata/macos/" + name;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Translate mode prints the same layouts the parsers are tested on.
TEST(ResolverLayout, MatchesTheSamples) {
  ResolverSection wifi{.search = {"lan"},
                       .nameservers = {"192.168.1.1", "fe80::1%en0"},
                       .if_index = 6,
                       .if_name = "en0"};
  ResolverSection scoped = wifi;
  scoped.scoped = true;
  EXPECT_EQ(FormatScutilDNS({wifi, {.domain = "local", .mdns = true}}, {scoped}),
            Sample("scutil_dns.txt"));
  EXPECT_EQ(FormatScutilDNS({}, {}), "No DNS configuration available\n");
  EXPECT_EQ(FormatServiceOrder({{"USB 10/100/1000 LAN", "USB 10/100/1000 LAN", "en7", true},
                                {"Wi-Fi", "Wi-Fi", "en0", true},
                                {"Office (VPN) Link", "Thunderbolt Ethernet Slot 1", "en10", true},
                                {"Bluetooth PAN", "Bluetooth PAN", "en6", false}}),
            Sample("service_order.txt"));
  EXPECT_EQ(FormatGetDNSServers("Wi-Fi", {}), Sample("getdnsservers_none.txt"));
  EXPECT_EQ(FormatGetDNSServers("Wi-Fi", {"1.1.1.1", "9.9.9.9"}), Sample("getdnsservers_two.txt"));
  EXPECT_EQ(FormatGetPacket({.yiaddr = "192.168.1.23",
                             .server = "192.168.1.1",
                             .subnet_mask = "255.255.255.0",
                             .routers = {"192.168.1.1"},
                             .dns = {"192.168.1.1", "1.1.1.1"},
                             .domain_name = "lan"}),
            Sample("getpacket_en0.txt"));
  EXPECT_EQ(SysctlChangeLine("net.inet.ip.forwarding", "0", "1"),
            "net.inet.ip.forwarding: 0 -> 1\n");
}

}  // namespace
}  // namespace qv::macos
