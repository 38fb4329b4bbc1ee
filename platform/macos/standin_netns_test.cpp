// Translate mode inside a namespace the test made: every macOS call the engine issues, carried
// out with ip, answered byte for byte as a Mac answers, and refused outright in the host's
// namespace.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/bytes.h"
#include "platform/macos/ip.h"
#include "platform/macos/resolver_layout.h"
#include "platform/macos/route_layout.h"
#include "platform/macos/standin.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/proc/runner.h"
#include "test/support/netns.h"
#include "test/support/temp_dir.h"

// Its own namespace: the unity build shares a source with the stand-in's record-mode tests.
namespace qv::macos::netnstest {
namespace {

using testing::ToolFolder;
using testsupport::Netns;
using V = std::vector<std::string>;

struct Ran {
  int exit = -1;
  std::string out, err;
  bool operator==(const Ran&) const = default;
};
void PrintTo(const Ran& r, std::ostream* os) {
  *os << "exit " << r.exit << ", stdout \"" << r.out << "\", stderr \"" << r.err << "\"";
}

// Runs a call once (it changes routes) with its standard error sent to a file by a shell
// around the link, so both streams are compared apart.
Ran RunMacSplit(const ToolFolder& folder, const V& argv,
                std::optional<std::string> input = std::nullopt) {
  std::string err_file = folder.root() + "/stderr";
  std::string script = "exec \"$0\" \"$@\" 2>" + err_file;
  proc::Command cmd{.path = "/bin/sh", .args = {"-c", script, folder.Tool(argv[0])}};
  cmd.args.insert(cmd.args.end(), argv.begin() + 1, argv.end());
  cmd.input = std::move(input);
  cmd.check_exit = false;
  cmd.merge_stderr = false;
  Ran r;
  auto out = proc::Run(Background(), cmd);
  if (!out.ok()) return r;
  r.exit = out->exit_code;
  r.out = out->output;
  auto e = proc::Run(Background(), proc::Command{.path = "/bin/cat", .args = {err_file}});
  if (e.ok()) r.err = e->output;
  return r;
}

class StandInNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    tag_ = StrCat(::getpid() % 100000);
    veth_ = "qve" + tag_;
    tun_ = "utq" + tag_;
    auto pair = testsupport::MakeRoutedPair(veth_, "qvr" + tag_, tun_);
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    mac_ = std::move(pair->mac);
    router_ = std::move(pair->router);
    folder_.SetMode("translate");
  }

  Ran Mac(const V& argv, std::optional<std::string> input = std::nullopt) {
    Ran r;
    mac_->Do([&] { r = RunMacSplit(folder_, argv, input); });
    return r;
  }
  std::string IpIn(const V& args) {
    auto out = mac_->Ip(args);
    return out.ok() ? *out : "ip failed: " + out.error().message();
  }

  ToolFolder folder_;
  std::unique_ptr<Netns> mac_, router_;
  std::string tag_, veth_, tun_;
};

std::string Get(const std::string& to, const std::string& dest, const std::string& mask,
                const std::string& gw, const std::string& iface, const std::string& flags) {
  return FormatRouteGet({.route_to = to,
                         .destination = dest,
                         .mask = mask,
                         .gateway = gw,
                         .interface = iface,
                         .flags = flags});
}

TEST_F(StandInNetns, EachMappingAndItsMacAnswer) {
  const std::string T = tun_, E = veth_;
  const std::string exists = "route: writing to routing socket: File exists\n";
  const std::string missing = std::string(kRouteNotInTable);
  struct Step {
    V call;
    Ran want;
  };
  const std::vector<Step> steps = {
      {{"/sbin/ifconfig", T, "inet", "100.64.0.1", "100.64.0.1", "alias"}, {0, "", ""}},
      {{"/sbin/ifconfig", T, "inet6", "fd7a:115c:a1e0::1", "prefixlen", "128", "alias"},
       {0, "", ""}},
      {{"/sbin/ifconfig", T, "up"}, {0, "", ""}},
      {{"/sbin/ifconfig", "nosuch0", "up"}, {1, "", IfconfigNoSuchInterface("nosuch0")}},
      {{"/sbin/route", "-n", "add", "-net", "10.0.0.0/8", "-interface", T},
       {0, "add net 10.0.0.0: gateway " + T + "\n", ""}},
      {{"/sbin/route", "-n", "add", "-net", "10.0.0.0/8", "-interface", T},
       {1, "", exists + "add net 10.0.0.0: gateway " + T + ": File exists\n"}},
      {{"/sbin/route", "-n", "get", "10.1.2.3"},
       {0, Get("10.1.2.3", "10.0.0.0", "255.0.0.0", "", T, "UP,DONE,STATIC"), ""}},
      {{"/sbin/route", "-n", "add", "-net", "203.0.113.0/24", "192.168.50.1"},
       {0, "add net 203.0.113.0: gateway 192.168.50.1\n", ""}},
      {{"/sbin/route", "-n", "get", "203.0.113.5"},
       {0,
        Get("203.0.113.5", "203.0.113.0", "255.255.255.0", "192.168.50.1", E,
            "UP,GATEWAY,DONE,STATIC"),
        ""}},
      {{"/sbin/route", "-n", "add", "-inet6", "-net", "8000::/1", "::1", "-blackhole"},
       {0, "add net 8000::: gateway ::1\n", ""}},
      {{"/sbin/route", "-n", "get", "-inet6", "8000::5"},
       {0, Get("8000::5", "8000::", "8000::", "::1", "lo0", "UP,DONE,STATIC,BLACKHOLE"), ""}},
      {{"/sbin/route", "-n", "add", "-host", "198.51.100.7", "192.168.50.1"},
       {0, "add host 198.51.100.7: gateway 192.168.50.1\n", ""}},
      {{"/sbin/route", "-n", "get", "198.51.100.7"},
       {0,
        Get("198.51.100.7", "198.51.100.7", "", "192.168.50.1", E, "UP,GATEWAY,HOST,DONE,STATIC"),
        ""}},
      {{"/sbin/route", "-n", "add", "-host", "198.51.100.8", "fd00:50::1"},
       {0, "add host 198.51.100.8: gateway fd00:50::1\n", ""}},
      {{"/sbin/route", "-n", "add", "-inet6", "-host", "2001:db8::7", "-interface", T},
       {0, "add host 2001:db8::7: gateway " + T + "\n", ""}},
      {{"/sbin/route", "-n", "get", "-inet6", "2001:db8::7"},
       {0, Get("2001:db8::7", "2001:db8::7", "", "", T, "UP,HOST,DONE,STATIC"), ""}},
      {{"/sbin/route", "-n", "get", "default"},
       {0, Get("default", "default", "default", "192.168.50.1", E, "UP,GATEWAY,DONE,STATIC"), ""}},
      {{"/sbin/route", "-n", "get", "1.1.1.1"},
       {0, Get("1.1.1.1", "default", "default", "192.168.50.1", E, "UP,GATEWAY,DONE,STATIC"), ""}},
      {{"/sbin/route", "-n", "get", "-inet6", "2001:db8::99"}, {1, "", missing}},
      {{"/sbin/route", "-n", "delete", "-net", "10.0.0.0/8"}, {0, "delete net 10.0.0.0\n", ""}},
      {{"/sbin/route", "-n", "delete", "-net", "10.0.0.0/8"},
       {1, "", missing + "delete net 10.0.0.0: not in table\n"}},
      {{"/sbin/route", "-n", "delete", "-net", "203.0.113.0/24", "-interface", E},
       {0, "delete net 203.0.113.0\n", ""}},
      {{"/sbin/route", "-n", "delete", "-inet6", "-net", "8000::/1"},
       {0, "delete net 8000::\n", ""}},
      {{"/sbin/route", "-n", "delete", "-host", "198.51.100.7"},
       {0, "delete host 198.51.100.7\n", ""}},
      {{"/sbin/route", "-n", "delete", "-inet6", "-host", "2001:db8::7"},
       {0, "delete host 2001:db8::7\n", ""}},
      {{"/sbin/route", "-n", "get", "-inet6", "default"}, {1, "", missing}},
      {{"/sbin/ifconfig", T, "inet", "100.64.0.9", "100.64.0.9", "alias"}, {0, "", ""}},
      {{"/sbin/ifconfig", T, "inet", "100.64.0.9", "-alias"}, {0, "", ""}},
      {{"/sbin/ifconfig", T, "inet", "100.64.0.9", "-alias"},
       {1, "", std::string(kIfconfigNoSuchAddress)}},
      {{"/sbin/ifconfig", T, "inet6", "fd7a:115c:a1e0::9", "prefixlen", "128", "alias"},
       {0, "", ""}},
      {{"/sbin/ifconfig", T, "inet6", "fd7a:115c:a1e0::9", "-alias"}, {0, "", ""}},
      {{"/sbin/ifconfig", T, "inet6", "fd7a:115c:a1e0::9", "-alias"},
       {1, "", std::string(kIfconfigNoSuchAddress)}},
      {{"/sbin/ifconfig", "nosuch0", "inet", "100.64.0.9", "-alias"},
       {1, "", IfconfigNoSuchInterface("nosuch0")}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Mac(s.call), s.want) << ::testing::PrintToString(s.call);
  }
  // What the calls left behind, as the kernel holds it.
  EXPECT_THAT(IpIn({"-4", "addr", "show", "dev", T}), ::testing::HasSubstr("inet 100.64.0.1/32"));
  EXPECT_THAT(IpIn({"-6", "addr", "show", "dev", T}),
              ::testing::HasSubstr("inet6 fd7a:115c:a1e0::1/128"));
  EXPECT_THAT(IpIn({"addr", "show", "dev", T}),
              ::testing::AllOf(::testing::Not(::testing::HasSubstr("100.64.0.9")),
                               ::testing::Not(::testing::HasSubstr("fd7a:115c:a1e0::9"))));
  EXPECT_THAT(IpIn({"link", "show", "dev", T}), ::testing::HasSubstr(",UP"));
  EXPECT_EQ(IpIn({"route", "show", "198.51.100.8"}),
            "198.51.100.8 via inet6 fd00:50::1 dev " + E + " \n");
  EXPECT_EQ(IpIn({"route", "show", "10.0.0.0/8"}), "");

  // Every call was logged with the ip commands it ran.
  auto calls = folder_.Calls();
  ASSERT_EQ(calls.size(), steps.size());
  EXPECT_EQ(calls[0].ip, (std::vector<V>{{"addr", "replace", "100.64.0.1/32", "dev", T}}));
  EXPECT_EQ(calls[6].ip, (std::vector<V>{{"-j", "route", "get", "fibmatch", "10.1.2.3"}}));
  EXPECT_EQ(calls[steps.size() - 2].ip,
            (std::vector<V>{{"-6", "addr", "del", "fd7a:115c:a1e0::9/128", "dev", T}}));

  // The IPv6 default route by name, once there is one.
  ASSERT_TRUE(mac_->Ip({"-6", "route", "add", "default", "via", "fd00:50::1"}).ok());
  EXPECT_EQ(Mac({"/sbin/route", "-n", "get", "-inet6", "default"}),
            (Ran{0, Get("default", "default", "default", "fd00:50::1", E, "UP,GATEWAY,DONE,STATIC"),
                 ""}));
}

// A route the stand-in cannot put in a Mac's words is an error, never a made-up answer.
TEST_F(StandInNetns, UntranslatableAnswerExitsWithoutARoute) {
  ASSERT_TRUE(mac_->Ip({"route", "add", "prohibit", "10.6.0.0/16"}).ok());
  Ran r = Mac({"/sbin/route", "-n", "get", "10.6.0.1"});
  EXPECT_EQ(r.exit, kExitBadSetup);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::HasSubstr("ip failed: RTNETLINK answers: Permission denied"));
  // An unreachable route is no route at all, as a Mac's reject route would be.
  ASSERT_TRUE(mac_->Ip({"route", "add", "unreachable", "10.5.0.0/16"}).ok());
  EXPECT_EQ(Mac({"/sbin/route", "-n", "get", "10.5.0.1"}),
            (Ran{1, "", std::string(kRouteNotInTable)}));
}

TEST_F(StandInNetns, RulesInjectFaultsWithoutTouchingTheSystem) {
  const V add = {"/sbin/route", "-n", "add", "-inet6", "-net", "::/1", "-interface", tun_};
  folder_.Add({.argv = add,
               .stderr_text = "route: writing to routing socket: Network is down\n",
               .exit = 1});
  EXPECT_EQ(Mac(add), (Ran{1, "", "route: writing to routing socket: Network is down\n"}));
  EXPECT_EQ(IpIn({"-6", "route", "show", "::/1"}), "");
  auto calls = folder_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ip.empty());
  EXPECT_EQ(calls[0].rule, 0);
}

// Route's changes and look-ups go over rtnetlink, each standing for an ip command in the log.
// That command, run by ip itself on the same table, must answer the same (exit status, error
// line, the route's fields) and leave the same routes behind.
TEST_F(StandInNetns, NetlinkRoutesMatchTheIpCommandTheyStandFor) {
  const std::string T = tun_, E = veth_;
  struct Case {
    V setup;  // ip commands that make the table the call meets
    V call;
  };
  const V net = {"route", "add", "10.9.0.0/16", "dev", T};
  const V net6 = {"-6", "route", "add", "2001:db8:9::/48", "dev", T};
  const std::vector<Case> cases = {
      {{}, {"/sbin/route", "-n", "add", "-net", "10.9.0.0/16", "-interface", T}},
      {net, {"/sbin/route", "-n", "add", "-net", "10.9.0.0/16", "-interface", T}},
      {{}, {"/sbin/route", "-n", "add", "-net", "10.9.0.0/16", "192.168.50.1"}},
      {{}, {"/sbin/route", "-n", "add", "-net", "10.9.0.0/16", "-interface", "nosuch0"}},
      {{}, {"/sbin/route", "-n", "delete", "-net", "10.9.0.0/16"}},
      {net, {"/sbin/route", "-n", "delete", "-net", "10.9.0.0/16"}},
      {net, {"/sbin/route", "-n", "delete", "-net", "10.9.0.0/16", "-interface", T}},
      {net, {"/sbin/route", "-n", "delete", "-net", "10.9.0.0/16", "-interface", E}},
      {{}, {"/sbin/route", "-n", "add", "-host", "198.51.100.9", "192.168.50.1"}},
      {{}, {"/sbin/route", "-n", "add", "-host", "198.51.100.9", "192.0.2.77"}},
      {{}, {"/sbin/route", "-n", "add", "-host", "198.51.100.9", "fd00:50::1"}},
      {{}, {"/sbin/route", "-n", "delete", "-host", "198.51.100.9"}},
      {{}, {"/sbin/route", "-n", "add", "-inet6", "-net", "2001:db8:9::/48", "-interface", T}},
      {net6, {"/sbin/route", "-n", "add", "-inet6", "-net", "2001:db8:9::/48", "-interface", T}},
      {net6, {"/sbin/route", "-n", "delete", "-inet6", "-net", "2001:db8:9::/48"}},
      {{}, {"/sbin/route", "-n", "delete", "-inet6", "-host", "2001:db8::9"}},
      {{}, {"/sbin/route", "-n", "add", "-inet6", "-host", "2001:db8::9", "fe80::1%" + E}},
      {{}, {"/sbin/route", "-n", "add", "-inet6", "-net", "9000::/1", "::1", "-blackhole"}},
      {net, {"/sbin/route", "-n", "get", "10.9.1.1"}},
      {{}, {"/sbin/route", "-n", "get", "10.9.1.1"}},
      {{}, {"/sbin/route", "-n", "get", "default"}},
      {net6, {"/sbin/route", "-n", "get", "-inet6", "2001:db8:9::1"}},
      {{}, {"/sbin/route", "-n", "get", "-inet6", "2001:db8:9::1"}},
      {{}, {"/sbin/route", "-n", "get", "-inet6", "default"}},
      {{"-6", "route", "add", "blackhole", "9000::/1"},
       {"/sbin/route", "-n", "get", "-inet6", "9000::5"}},
  };
  auto table = [&] {
    return IpIn({"-j", "route", "show", "table", "main"}) +
           IpIn({"-j", "-6", "route", "show", "table", "main"});
  };
  auto clear = [&] {
    for (const char* p : {"10.9.0.0/16", "198.51.100.9/32"}) {
      while (mac_->Ip({"route", "del", p}).ok()) {
      }
    }
    for (const char* p : {"2001:db8:9::/48", "2001:db8::9/128", "9000::/1"}) {
      while (mac_->Ip({"-6", "route", "del", p}).ok()) {
      }
    }
  };
  ASSERT_TRUE(mac_->Ip({"link", "set", T, "up"}).ok());
  const std::string empty = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.call));
    if (!c.setup.empty()) {
      ASSERT_TRUE(mac_->Ip(c.setup).ok());
    }
    folder_.ClearLog();
    Ran mac = Mac(c.call);
    EXPECT_NE(mac.exit, kExitRefused);
    // The runs the call logged: the ip command each stands for, and its answer.
    std::ifstream log(folder_.root() + "/standin/log.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    boost::json::value entry = boost::json::parse(line);
    const boost::json::array& runs = entry.at("ip").as_array();
    ASSERT_FALSE(runs.empty());
    const std::string after = table();

    clear();
    if (!c.setup.empty()) {
      ASSERT_TRUE(mac_->Ip(c.setup).ok());
    }
    for (const auto& run : runs) {
      const boost::json::object& o = run.as_object();
      EXPECT_EQ(o.at("path").as_string(), kRtnetlinkPath);
      V args;
      for (const auto& a : o.at("args").as_array()) args.emplace_back(a.as_string());
      const int exit = static_cast<int>(o.at("exit").as_int64());
      const std::string output(o.at("output").as_string());
      proc::Command cmd{.path = "/usr/sbin/ip", .args = args};
      cmd.check_exit = false;
      Result<proc::Output> ip = Error::New("not run");
      mac_->Do([&] { ip = proc::Run(Background(), cmd); });
      ASSERT_TRUE(ip.ok()) << ip.error().message();
      EXPECT_EQ(ip->exit_code, exit) << ::testing::PrintToString(args);
      if (exit != 0 || args[0] != "-j") {
        EXPECT_EQ(ip->output, output) << ::testing::PrintToString(args);
        continue;
      }
      // ip prints more fields than the stand-in reads; those it reads must agree.
      boost::json::array want = boost::json::parse(ip->output).as_array();
      boost::json::array got = boost::json::parse(output).as_array();
      ASSERT_EQ(got.size(), want.size()) << ip->output << " vs " << output;
      for (size_t k = 0; k < got.size(); ++k) {
        for (const auto& [key, value] : got[k].as_object()) {
          const boost::json::value* w = want[k].as_object().if_contains(key);
          EXPECT_TRUE(w && *w == value) << key << " in " << ip->output << " vs " << output;
        }
        for (const char* key : {"type", "dst", "gateway", "dev", "via"}) {
          EXPECT_EQ(want[k].as_object().contains(key), got[k].as_object().contains(key))
              << key << " in " << ip->output << " vs " << output;
        }
      }
    }
    EXPECT_EQ(table(), after);
    clear();
    ASSERT_EQ(table(), empty);
  }
}

// ioreg touches no network state, so translate mode answers it from the folder as record mode
// does.
TEST_F(StandInNetns, IoregAnswersFromTheFolderState) {
  const V ioreg = {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
  folder_.SetPlatformUUID("6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4");
  Ran r = Mac(ioreg);
  EXPECT_EQ(r.exit, 0);
  EXPECT_THAT(r.out,
              ::testing::HasSubstr(
                  "\n      \"IOPlatformUUID\" = \"6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4\"\n"));
  EXPECT_EQ(r.err, "");
  auto calls = folder_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ip.empty());
  EXPECT_EQ(Mac({"/usr/sbin/ioreg", "-l"}).exit, kExitRefused);
  EXPECT_EQ(folder_.TakeRefusals().size(), 1u);
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Inside the namespace: /proc/sys/net belongs to the namespace that opens it.
std::string Forwarding(Netns& ns, const char* set = nullptr) {
  std::string value;
  ns.Do([&] {
    if (set) {
      std::ofstream("/proc/sys/net/ipv4/ip_forward") << set << "\n";
    }
    value = ReadText("/proc/sys/net/ipv4/ip_forward");
  });
  return value;
}

TEST_F(StandInNetns, SysctlSwitchesThisNamespacesForwarding) {
  ASSERT_EQ(Forwarding(*mac_, "0"), "0\n");
  EXPECT_EQ(Mac({"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=1"}),
            (Ran{0, "net.inet.ip.forwarding: 0 -> 1\n", ""}));
  EXPECT_EQ(Forwarding(*mac_), "1\n");
  EXPECT_EQ(Mac({"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=1"}),
            (Ran{0, "net.inet.ip.forwarding: 1 -> 1\n", ""}));
  EXPECT_EQ(Mac({"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"}),
            (Ran{0, "net.inet.ip.forwarding: 1 -> 0\n", ""}));
  EXPECT_EQ(Forwarding(*mac_), "0\n");
}

TEST_F(StandInNetns, PfctlKeepsItsNatTableOnlyWhilePfIsEnabled) {
  const std::string altq = "No ALTQ support in kernel\nALTQ related functions disabled\n";
  auto rules = [](const std::string& uplink) {
    return StrCat("scrub-anchor \"com.apple/*\"\n", "nat on ", uplink,
                  " inet from 100.64.0.0/10 to any -> (", uplink, ")\n",
                  "nat-anchor \"com.apple/*\"\n", "rdr-anchor \"com.apple/*\"\n",
                  "dummynet-anchor \"com.apple/*\"\n", "anchor \"com.apple/*\"\n",
                  "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n");
  };
  auto table = [&] {
    auto out = mac_->Run("/usr/sbin/nft", {"list", "table", "inet", "qv_pf"});
    return out.ok() ? *out : std::string("absent");
  };
  const V load = {"/sbin/pfctl", "-f", "-"};
  EXPECT_EQ(Mac({"/sbin/pfctl", "-d"}), (Ran{1, "", "pfctl: pf not enabled\n"}));
  EXPECT_EQ(Mac(load, rules(veth_)), (Ran{0, "", altq}));
  EXPECT_EQ(table(), "absent") << "pf is not enabled yet";
  EXPECT_EQ(Mac({"/sbin/pfctl", "-e"}), (Ran{0, "", altq + "pf enabled\n"}));
  EXPECT_THAT(table(), ::testing::HasSubstr(
                           StrCat("oifname \"", veth_, "\" ip saddr 100.64.0.0/10 masquerade")));
  EXPECT_EQ(Mac({"/sbin/pfctl", "-e"}), (Ran{1, "", "pfctl: pf already enabled\n"}));

  // A load replaces the rule set; one pf does not take loads nothing.
  EXPECT_EQ(Mac(load, rules("en7")), (Ran{0, "", altq}));
  EXPECT_THAT(table(), ::testing::HasSubstr("oifname \"en7\" ip saddr 100.64.0.0/10 masquerade"));
  EXPECT_THAT(table(), ::testing::Not(::testing::HasSubstr(veth_)));
  for (const std::string bad :
       {"pass out all\n", "nat on en0 inet from 100.64.0.0/10 to any -> en0\n",
        "nat on en0;x inet from 100.64.0.0/10 to any -> (en0;x)\n"}) {
    EXPECT_EQ(Mac(load, "# exit NAT\n" + bad),
              (Ran{1, "",
                   "stdin:2: syntax error\n"
                   "pfctl: Syntax error in config file: pf rules not loaded\n"}))
        << bad;
  }
  EXPECT_EQ(folder_.TakeRefusals().size(), 3u);
  EXPECT_THAT(table(), ::testing::HasSubstr("oifname \"en7\""));
  EXPECT_EQ(Mac({"/sbin/pfctl", "-d"}), (Ran{0, "", altq + "pf disabled\n"}));
  EXPECT_EQ(table(), "absent");
  // Enabling again brings back the last rule set loaded.
  EXPECT_EQ(Mac({"/sbin/pfctl", "-e"}).exit, 0);
  EXPECT_THAT(table(), ::testing::HasSubstr("oifname \"en7\""));
}

// The kill switch's dialect: -s info, -E, and rule files by name, one filter chain in the
// same table; a refused load changes nothing.
TEST_F(StandInNetns, PfctlKillSwitchDialectLoadsOneOutputChain) {
  const std::string altq = "No ALTQ support in kernel\nALTQ related functions disabled\n";
  const std::string refused_tail = "pfctl: Syntax error in config file: pf rules not loaded\n";
  auto table = [&] {
    auto out = mac_->Run("/usr/sbin/nft", {"list", "table", "inet", "qv_pf"});
    return out.ok() ? *out : std::string("absent");
  };
  testsupport::TempDir run("qv-pf-run");
  const std::string file = run.File("quorvalen-killswitch.pf.conf");
  run.WriteFile("quorvalen-killswitch.pf.conf",
                "# Quorvalen kill switch (fail-closed)\nset block-policy drop\nset skip on lo0\n"
                "block out all\npass out on " +
                    tun_ +
                    " all no state\npass out to 10.0.0.0/8 no state\n"
                    "pass out proto udp to 192.168.50.1 port 51820 no state\n"
                    "pass out proto tcp to fd00:50::1 port 443 no state\n");

  Ran info = Mac({"/sbin/pfctl", "-s", "info"});
  EXPECT_EQ(info.exit, 0);
  EXPECT_THAT(info.out, ::testing::StartsWith("Status: Disabled for "));
  EXPECT_THAT(info.out, ::testing::HasSubstr("\nState Table "));
  EXPECT_EQ(info.err, altq);
  EXPECT_EQ(Mac({"/sbin/pfctl", "-f", file}), (Ran{0, "", altq}));
  EXPECT_EQ(table(), "absent") << "pf is not enabled yet";

  Ran enabled = Mac({"/sbin/pfctl", "-E"});
  EXPECT_EQ(enabled.exit, 0);
  EXPECT_THAT(enabled.out, ::testing::MatchesRegex("Token : [0-9]+\n"));
  EXPECT_EQ(enabled.err, altq + "pf enabled\n");
  for (const std::string& rule :
       V{"policy drop;", "oifname \"lo\" accept", "oifname \"" + tun_ + "\" accept",
         "ip daddr 10.0.0.0/8 accept", "ip daddr 192.168.50.1 udp dport 51820 accept",
         "ip6 daddr fd00:50::1 tcp dport 443 accept"}) {
    EXPECT_THAT(table(), ::testing::HasSubstr(rule));
  }
  EXPECT_THAT(Mac({"/sbin/pfctl", "-s", "info"}).out,
              ::testing::StartsWith("Status: Enabled for "));
  EXPECT_EQ(Mac({"/sbin/pfctl", "-E"}).exit, 0) << "-E takes a reference on a running pf too";

  // Misordered or unknown lines: pf's syntax error at the line, nothing loaded.
  const std::string before = table();
  for (const std::string& bad : V{"block out all\npass out to 10.0.0.0/8 no state\nblock out all\n",
                                  "# x\npass out to 10.0.0.0/8 no state\nblock out all\n"}) {
    run.WriteFile("quorvalen-killswitch.pf.conf", bad);
    const int line = bad.starts_with("#") ? 2 : 3;
    EXPECT_EQ(Mac({"/sbin/pfctl", "-f", file}),
              (Ran{1, "", StrCat(file, ":", line, ": syntax error\n", refused_tail)}));
  }
  EXPECT_EQ(folder_.TakeRefusals().size(), 2u);
  EXPECT_EQ(table(), before);
  Ran missing = Mac({"/sbin/pfctl", "-f", run.File("gone/quorvalen-killswitch.pf.conf")});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_THAT(missing.err, ::testing::HasSubstr("No such file or directory"));
  EXPECT_EQ(table(), before);

  // The system's own rule set comes from the folder's state: empty, then what the test wrote.
  EXPECT_EQ(Mac({"/sbin/pfctl", "-f", "/etc/pf.conf"}), (Ran{0, "", altq}));
  EXPECT_THAT(table(), ::testing::Not(::testing::HasSubstr("policy drop")));
  EXPECT_THAT(table(), ::testing::Not(::testing::HasSubstr("daddr")));
  {
    std::ofstream f(folder_.StateFile("pf.conf"));
    f << "scrub-anchor \"com.apple/*\"\nblock out all\npass out to 10.0.0.0/8 no state\n";
  }
  EXPECT_EQ(Mac({"/sbin/pfctl", "-f", "/etc/pf.conf"}), (Ran{0, "", altq}));
  EXPECT_THAT(table(), ::testing::HasSubstr("ip daddr 10.0.0.0/8 accept"));
  EXPECT_THAT(table(), ::testing::Not(::testing::HasSubstr("udp dport")));
  EXPECT_EQ(Mac({"/sbin/pfctl", "-d"}), (Ran{0, "", altq + "pf disabled\n"}));
  EXPECT_EQ(table(), "absent");
}

TEST_F(StandInNetns, ResolverToolsShowAndChangeTheServiceModel) {
  std::ofstream(folder_.StateFile("network.json"))
      << R"({"services": [)"
      << R"({"name": "USB LAN", "device": "en7", "dhcp_dns": ["10.7.0.1"]},)"
      << R"({"name": "Wi-Fi", "device": ")" << veth_
      << R"(", "dhcp_dns": ["192.168.50.1", "fd00:50::1"], "search": ["lan"]},)"
      << R"({"name": "Bluetooth PAN", "device": "en6", "enabled": false}]})";
  // ip netns exec mounts the namespace's own /sys.
  auto ifindex = mac_->Run("/bin/cat", {StrCat("/sys/class/net/", veth_, "/ifindex")});
  ASSERT_TRUE(ifindex.ok());
  int index = std::atoi(ifindex->c_str());
  ResolverSection wifi{.search = {"lan"},
                       .nameservers = {"192.168.50.1", "fd00:50::1"},
                       .if_index = index,
                       .if_name = veth_};
  ResolverSection usb{.nameservers = {"10.7.0.1"}, .if_index = 0, .if_name = "en7", .scoped = true};
  ResolverSection wifi_scoped = wifi;
  wifi_scoped.scoped = true;
  EXPECT_EQ(
      Mac({"/usr/sbin/scutil", "--dns"}),
      (Ran{0, FormatScutilDNS({wifi, {.domain = "local", .mdns = true}}, {usb, wifi_scoped}), ""}));
  EXPECT_EQ(Mac({"/usr/sbin/networksetup", "-listnetworkserviceorder"}),
            (Ran{0,
                 FormatServiceOrder({{"USB LAN", "USB LAN", "en7", true},
                                     {"Wi-Fi", "Wi-Fi", veth_, true},
                                     {"Bluetooth PAN", "Bluetooth PAN", "en6", false}}),
                 ""}));
  EXPECT_EQ(Mac({"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"}),
            (Ran{0, "There aren't any DNS Servers set on Wi-Fi.\n", ""}));
  // A service it does not know: the message on standard output, exit status 4, nothing changed.
  for (const V& call : {V{"/usr/sbin/networksetup", "-getdnsservers", "Ethernet"},
                        V{"/usr/sbin/networksetup", "-setdnsservers", "Ethernet", "127.0.0.1"},
                        V{"/usr/sbin/networksetup", "-setdnsservers", "Ethernet", "Empty"}}) {
    SCOPED_TRACE(call.back());
    const std::string model = ReadText(folder_.StateFile("network.json"));
    EXPECT_EQ(Mac(call), (Ran{4, NetworksetupUnknownService("Ethernet"), ""}));
    EXPECT_EQ(ReadText(folder_.StateFile("network.json")), model);
  }
  EXPECT_EQ(Mac({"/usr/sbin/ipconfig", "getpacket", veth_}),
            (Ran{0,
                 FormatGetPacket({.yiaddr = "192.168.50.2",
                                  .server = "192.168.50.1",
                                  .subnet_mask = "255.255.255.0",
                                  .routers = {"192.168.50.1"},
                                  .dns = {"192.168.50.1", "fd00:50::1"},
                                  .domain_name = "lan"}),
                 ""}));
  EXPECT_EQ(Mac({"/usr/sbin/ipconfig", "getpacket", "en6"}), (Ran{1, "", ""}));

  EXPECT_EQ(Mac({"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "127.0.0.1", "::1"}),
            (Ran{0, "", ""}));
  EXPECT_EQ(Mac({"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"}),
            (Ran{0, "127.0.0.1\n::1\n", ""}));
  std::string conf = ReadText(folder_.StateFile("resolv.conf"));
  EXPECT_THAT(conf, ::testing::HasSubstr("search lan\nnameserver 127.0.0.1\nnameserver ::1\n"));
  EXPECT_THAT(Mac({"/usr/sbin/scutil", "--dns"}).out,
              ::testing::HasSubstr("resolver #1\n  search domain[0] : lan\n"
                                   "  nameserver[0] : 127.0.0.1\n  nameserver[1] : ::1\n"));
  EXPECT_EQ(Mac({"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "Empty"}), (Ran{0, "", ""}));
  EXPECT_THAT(ReadText(folder_.StateFile("resolv.conf")),
              ::testing::HasSubstr("nameserver 192.168.50.1\nnameserver fd00:50::1\n"));
  // The flushes are only recorded.
  EXPECT_EQ(Mac({"/usr/bin/dscacheutil", "-flushcache"}), (Ran{0, "", ""}));
  EXPECT_EQ(Mac({"/usr/bin/killall", "-HUP", "mDNSResponder"}), (Ran{0, "", ""}));
  EXPECT_TRUE(folder_.Calls().back().ip.empty());
}

// Without a namespace of its own the stand-in runs nothing, not even a look-up.
TEST(StandInHost, TranslateRefusesTheHostNamespace) {
  ToolFolder folder;
  folder.SetMode("translate");
  Ran r = RunMacSplit(folder, {"/sbin/route", "-n", "get", "127.0.0.1"});
  EXPECT_EQ(r.exit, kExitHostNamespace);
  EXPECT_THAT(r.err, ::testing::HasSubstr("host's network namespace"));
  EXPECT_TRUE(folder.Calls().empty());
}

// A test whose body fails still leaves no namespace behind.
TEST(StandInHost, NamespaceGoesAwayAfterAFailingBody) {
  std::string why = testsupport::NetnsUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  static std::string name;
  EXPECT_NONFATAL_FAILURE(
      {
        auto ns = Netns::Create("failing");
        ASSERT_TRUE(ns.ok());
        name = (*ns)->name();
        ADD_FAILURE() << "the body fails";
      },
      "the body fails");
  ASSERT_FALSE(name.empty());
  EXPECT_FALSE(std::filesystem::exists("/var/run/netns/" + name));
}

}  // namespace
}  // namespace qv::macos::netnstest
