#include "internal/dns/system_resolver.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/macos/testing/tool_folder.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::ReadFile;
using testsupport::TempDir;
using V = std::vector<std::string>;
using Reply = proc::FakeRunner::Reply;

std::string Sample(const std::string& name) {
  std::string text = ReadFile(testsupport::SourceDir() + "/testdata/macos/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

const V kScutil = {"/usr/sbin/scutil", "--dns"};
const V kRoute = {"/sbin/route", "-n", "get", "default"};
const V kOrder = {"/usr/sbin/networksetup", "-listnetworkserviceorder"};
const V kGetWifi = {"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"};
const V kPacket = {"/usr/sbin/ipconfig", "getpacket", "en0"};
const V kDscache = {"/usr/bin/dscacheutil", "-flushcache"};
const V kKillall = {"/usr/bin/killall", "-HUP", "mDNSResponder"};

V Set(std::string service, std::vector<std::string> servers) {
  V v = {"/usr/sbin/networksetup", "-setdnsservers", std::move(service)};
  v.insert(v.end(), servers.begin(), servers.end());
  return v;
}

std::string RouteTo(const std::string& iface) {
  return "   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: " +
         iface + "\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
}

struct Fixture {
  Fixture()
      : logger(std::make_shared<log::Logger>(sink, log::Options{log::Level::kDebug, nullptr, {}})) {
  }
  // A Mac on Wi-Fi (en0) from the sample service order, flushes that work.
  // A Mac whose default route leaves through iface, with the sample service order; a script
  // answers its first call for an argv with its first reply, so each argv is scripted once here.
  void MacOnWifi(Reply get, Reply dscache = {0, ""}, Reply killall = {0, ""},
                 const std::string& iface = "en0") {
    tools.Script(kRoute, {0, RouteTo(iface)});
    tools.Script(kOrder, {0, Sample("service_order.txt")});
    tools.Script(kGetWifi, std::move(get));
    tools.Script(kDscache, std::move(dscache));
    tools.Script(kKillall, std::move(killall));
  }
  std::unique_ptr<resolvDarwin> Make() {
    auto r = NewSystemResolver(tools, state.path(), logger);
    return std::unique_ptr<resolvDarwin>(static_cast<resolvDarwin*>(r.release()));
  }
  std::string BackupPath() const { return state.File(kResolverBackupFile); }
  bool HasBackup() const { return std::filesystem::exists(BackupPath()); }

  TempDir state;
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  std::shared_ptr<log::Logger> logger;
  proc::FakeRunner tools;
};

TEST(ParseDarwinDNSUpstreams, SectionsAndOddLines) {
  struct Case {
    const char* name;
    std::string text;
    V want;
  };
  const std::vector<Case> cases = {
      // The scoped repeat of the same servers adds nothing.
      {"sample", Sample("scutil_dns.txt"), {"192.168.1.1:53", "[fe80::1%en0]:53"}},
      {"loopback only", Sample("scutil_dns_loopback.txt"), {}},
      {"no configuration", "No DNS configuration available\n", {}},
      {"odd lines",
       "resolver #1\n"
       "  nameserver[0] : 0.0.0.0\n"
       "  nameserver[1] : ::\n"
       "  nameserver[2] : nonsense\n"
       "  nameserver[3]: 10.0.0.1\n"           // two fields
       "  nameserver[4] : 10.0.0.2 extra\n"    // four fields
       "  search domain[0] : 10.0.0.3\n"       // not a nameserver line
       "  nameserver[5] = 10.0.0.4\n"          // no colon field
       "\tnameserver[6]\t:\t2001:db8::53\r\n"  // tabs, CRLF
       "  nameserver[7] : 10.0.0.5\n"
       "resolver #2\n"
       "  nameserver[0] : 10.0.0.5\n"
       "  nameserver[1] : fe80::1%bad/zone\n",
       {"[2001:db8::53]:53", "10.0.0.5:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDarwinDNSUpstreams(c.text), c.want);
  }
}

TEST(ParseDarwinDHCPDNS, FirstBracedLine) {
  struct Case {
    const char* name;
    std::string text;
    V want;
  };
  const std::vector<Case> cases = {
      {"sample", Sample("getpacket_en0.txt"), {"192.168.1.1:53", "1.1.1.1:53"}},
      // A line without braces is passed over; later braced lines are not read.
      {"odd", Sample("getpacket_odd.txt"), {"10.0.0.1:53"}},
      {"none", "op = BOOTREPLY\nrouter (ip_mult): {192.168.1.1}\n", {}},
      {"reversed braces", "domain_name_server (ip_mult): }10.0.0.1{\n", {}},
      {"kept in order with repeats",
       "domain_name_server (ip_mult): {10.0.0.2,10.0.0.1, 10.0.0.2, 2001:db8::1}\n",
       {"10.0.0.2:53", "10.0.0.1:53", "10.0.0.2:53", "[2001:db8::1]:53"}},
      {"empty braces", "domain_name_server (ip_mult): {}\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDarwinDHCPDNS(c.text), c.want);
  }
}

TEST(OnlyLoopbackDNS, Table) {
  struct Case {
    V list;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"127.0.0.1"}, true},
      {{" 127.0.0.1 ", "::1", "127.0.0.53"}, true},
      {{"127.0.0.1", "1.1.1.1"}, false},
      {{"127.0.0.1", "localhost"}, false},
      {{"0.0.0.0"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onlyLoopbackDNS(c.list), c.want) << ::testing::PrintToString(c.list);
  }
}

TEST(PrimaryService, FromTheDefaultInterface) {
  struct Case {
    const char* name;
    Reply route;
    Reply order;
    std::string want;  // the service, or the error text
    bool ok;
  };
  const std::string order = Sample("service_order.txt");
  const std::vector<Case> cases = {
      {"wi-fi", {0, RouteTo("en0")}, {0, order}, "Wi-Fi", true},
      {"name holding ) ", {0, RouteTo("en10")}, {0, order}, "Office (VPN) Link", true},
      {"disabled service", {0, RouteTo("en6")}, {0, order}, "Bluetooth PAN", true},
      {"en1 is not en10", {0, RouteTo("en1")}, {0, order}, "no service for interface en1", false},
      {"no route",
       {1, "", "route: writing to routing socket: not in table\n"},
       {0, order},
       "no default interface",
       false},
      {"no interface line",
       {0, "   route to: default\n"},
       {0, order},
       "no default interface",
       false},
      {"device on the first line",
       {0, RouteTo("en0")},
       {0, "(Hardware Port: Wi-Fi, Device: en0)\n"},
       "no service for interface en0",
       false},
      // A device line after a line without ") " is passed over; the search goes on.
      {"search goes on",
       {0, RouteTo("en0")},
       {0,
        "note\nstray line\n(Hardware Port: X, Device: en0)\n(4) Later\n"
        "(Hardware Port: Y, Device: en0)\n"},
       "Later",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.tools.Script(kRoute, c.route);
    f.tools.Script(kOrder, c.order);
    auto r = f.Make();
    auto got = r->primaryService();
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().message());
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
  }
  Fixture f;
  f.tools.Script(kRoute, {0, RouteTo("en0")});
  f.tools.Script(kOrder, {4, "", "networksetup: failed\n"});
  auto got = f.Make()->primaryService();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("-listnetworkserviceorder: exit status 4"));
}

TEST(CurrentUpstreams, ScutilFirstThenDHCPWhenTheServicePointsAtLoopback) {
  struct Case {
    const char* name;
    Reply scutil;
    Reply manual;  // the service's -getdnsservers answer
    Reply packet;
    V want;
    bool recovered;
  };
  const std::string loop = Sample("scutil_dns_loopback.txt");
  const Reply packet{0, Sample("getpacket_en0.txt")};
  const std::vector<Case> cases = {
      {"scutil",
       {0, Sample("scutil_dns.txt")},
       {0, ""},
       packet,
       {"192.168.1.1:53", "[fe80::1%en0]:53"},
       false},
      {"scutil fails", {1, ""}, {0, ""}, packet, {}, false},
      {"left pointing at loopback",
       {0, loop},
       {0, "127.0.0.1\n"},
       packet,
       {"192.168.1.1:53", "1.1.1.1:53"},
       true},
      {"user's own loopback and real servers",
       {0, loop},
       {0, "127.0.0.1\n1.1.1.1\n"},
       packet,
       {},
       false},
      {"no manual servers",
       {0, loop},
       {0, "There aren't any DNS Servers set on Wi-Fi.\n"},
       packet,
       {},
       false},
      // Its message is no server list, loopback or not.
      {"service unknown to networksetup",
       {0, loop},
       {4,
        "Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n"},
       packet,
       {},
       false},
      {"no lease", {0, loop}, {0, "127.0.0.1\n"}, {1, ""}, {}, false},
      {"lease without servers", {0, loop}, {0, "127.0.0.1\n"}, {0, "op = BOOTREPLY\n"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.MacOnWifi(c.manual);
    f.tools.Script(kScutil, c.scutil);
    f.tools.Script(kPacket, c.packet);
    auto r = f.Make();
    EXPECT_EQ(r->CurrentUpstreams(), c.want);
    EXPECT_EQ(r->recoveredBackup(), c.recovered);
  }
}

TEST(Install, RecordsTheBackupSetsTheServerAndRestoreHandsItBack) {
  struct Case {
    const char* name;
    std::string manual;
    V restore;
  };
  const std::vector<Case> cases = {
      {"no manual servers", Sample("getdnsservers_none.txt"), Set("Wi-Fi", {"Empty"})},
      {"two, in order", Sample("getdnsservers_two.txt"), Set("Wi-Fi", {"1.1.1.1", "9.9.9.9"})},
      {"indented, blank lines", "\n  1.1.1.1\r\n\n2001:db8::53  \n",
       Set("Wi-Fi", {"1.1.1.1", "2001:db8::53"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.MacOnWifi({0, c.manual});
    f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), {0, ""});
    f.tools.Script(c.restore, {0, ""});
    auto r = f.Make();
    ASSERT_TRUE(r->Install("100.100.100.100").ok());
    EXPECT_EQ(f.tools.argvs(),
              (std::vector<V>{kRoute, kOrder, kGetWifi, Set("Wi-Fi", {"100.100.100.100"}), kDscache,
                              kKillall}));
    EXPECT_TRUE(r->taken());
    f.tools.ClearCalls();
    ASSERT_TRUE(r->Restore().ok());
    EXPECT_EQ(f.tools.argvs(), (std::vector<V>{c.restore, kDscache, kKillall}));
    EXPECT_FALSE(r->taken());
    // Once only.
    f.tools.ClearCalls();
    ASSERT_TRUE(r->Restore().ok());
    EXPECT_THAT(f.tools.argvs(), IsEmpty());
  }
}

TEST(Install, RestoresTheServiceItChangedEvenAfterThePrimaryMoved) {
  Fixture f;
  f.MacOnWifi({0, "1.1.1.1\n"});
  f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), {0, ""});
  f.tools.Script(Set("Wi-Fi", {"1.1.1.1"}), {0, ""});
  auto r = f.Make();
  ASSERT_TRUE(r->Install("100.100.100.100").ok());
  f.tools.Script(kRoute, {0, RouteTo("en7")});
  f.tools.ClearCalls();
  ASSERT_TRUE(r->Restore().ok());
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{Set("Wi-Fi", {"1.1.1.1"}), kDscache, kKillall}));
}

TEST(Install, AfterRecoveringDHCPServersRestoreSetsEmpty) {
  Fixture f;
  f.MacOnWifi({0, "127.0.0.1\n"});
  f.tools.Script(kScutil, {0, Sample("scutil_dns_loopback.txt")});
  f.tools.Script(kPacket, {0, Sample("getpacket_en0.txt")});
  f.tools.Script(Set("Wi-Fi", {"127.0.0.1"}), {0, ""});
  f.tools.Script(Set("Wi-Fi", {"Empty"}), {0, ""});
  auto r = f.Make();
  ASSERT_THAT(r->CurrentUpstreams(), ElementsAre("192.168.1.1:53", "1.1.1.1:53"));
  f.tools.ClearCalls();
  ASSERT_TRUE(r->Install("127.0.0.1").ok());
  EXPECT_EQ(f.tools.argvs(),
            (std::vector<V>{kRoute, kOrder, Set("Wi-Fi", {"127.0.0.1"}), kDscache, kKillall}))
      << "the loopback servers are not taken as the backup";
  f.tools.ClearCalls();
  ASSERT_TRUE(r->Restore().ok());
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{Set("Wi-Fi", {"Empty"}), kDscache, kKillall}));
}

TEST(Install, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    std::string route_iface;
    Reply set, dscache, killall;
    std::string want;  // the start of the error text
    bool taken;
    size_t calls;
  };
  const Reply ok{0, ""};
  const std::vector<Case> cases = {
      {"no service", "en1", ok, ok, ok, "no service for interface en1", false, 2},
      {"set fails",
       "en0",
       {1, "", "** Error: set failed\n"},
       ok,
       ok,
       "networksetup set dns: /usr/sbin/networksetup -setdnsservers Wi-Fi 100.100.100.100: exit "
       "status 1: ** Error: set failed",
       false,
       4},
      {"directory flush fails",
       "en0",
       ok,
       {2, "", "boom\n"},
       ok,
       "dscacheutil flush: /usr/bin/dscacheutil -flushcache: exit status 2: boom",
       true,
       5},
      {"resolver flush fails",
       "en0",
       ok,
       ok,
       {1, "", "No matching processes\n"},
       "mDNSResponder flush: /usr/bin/killall -HUP mDNSResponder: exit status 1: No matching "
       "processes",
       true,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.MacOnWifi({0, "1.1.1.1\n"}, c.dscache, c.killall, c.route_iface);
    f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), c.set);
    f.tools.Script(Set("Wi-Fi", {"1.1.1.1"}), ok);
    auto r = f.Make();
    Error e = r->Install("100.100.100.100");
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(f.tools.argvs().size(), c.calls);
    EXPECT_EQ(r->taken(), c.taken);
    // A service already pointed at the server is still handed back.
    f.tools.ClearCalls();
    (void)r->Restore();
    if (c.taken) {
      EXPECT_EQ(f.tools.argvs().front(), Set("Wi-Fi", {"1.1.1.1"}));
    } else {
      EXPECT_THAT(f.tools.argvs(), IsEmpty());
    }
  }
}

TEST(Install, RestoreFailureIsReturnedAndNotRetried) {
  Fixture f;
  f.MacOnWifi({0, "1.1.1.1\n"});
  f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), {0, ""});
  f.tools.Script(Set("Wi-Fi", {"1.1.1.1"}), {1, "", "** Error: no\n"});
  auto r = f.Make();
  ASSERT_TRUE(r->Install("100.100.100.100").ok());
  f.tools.ClearCalls();
  Error e = r->Restore();
  EXPECT_THAT(e.message(), HasSubstr("-setdnsservers Wi-Fi 1.1.1.1: exit status 1"));
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{Set("Wi-Fi", {"1.1.1.1"})})) << "no flush";
  EXPECT_FALSE(r->taken());
  EXPECT_TRUE(r->Restore().ok());
  EXPECT_EQ(f.tools.argvs().size(), 1u);
  EXPECT_TRUE(f.HasBackup()) << "kept for the next start";
}

TEST(Install, UnreadableServersChangeNothing) {
  struct Case {
    const char* name;
    Reply get;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"get fails", {1, "", "oops\n"}, "networksetup get dns: "},
      // The service went between the service order and this call; networksetup says so on
      // standard output and exits 4.
      {"unknown service",
       {4,
        "Wi-Fi is not a recognized network service.\n"
        "** Error: The parameters were not valid.\n"},
       "networksetup get dns: /usr/sbin/networksetup -getdnsservers Wi-Fi: exit status 4: Wi-Fi "
       "is not a recognized network service."},
      {"unexpected text",
       {0, "1.1.1.1\nsomething else\n"},
       "networksetup get dns: unexpected line \"something else\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.MacOnWifi(c.get);
    auto r = f.Make();
    Error e = r->Install("100.100.100.100");
    EXPECT_THAT(e.message(), HasSubstr(c.want));
    EXPECT_EQ(f.tools.argvs(), (std::vector<V>{kRoute, kOrder, kGetWifi}));
    EXPECT_FALSE(f.HasBackup());
    EXPECT_FALSE(r->taken());
  }
}

TEST(Install, RefusesAServerThatIsNoUsableAddress) {
  struct Case {
    const char* server;
    const char* want;
  };
  for (const Case& c :
       {Case{"example.com", "is not an IP address"}, Case{"127.0.0.1:53", "is not an IP address"},
        Case{"", "is not an IP address"}, Case{"1.1.1.1 -x", "is not an IP address"},
        Case{"0.0.0.0", "is unspecified"}, Case{"::", "is unspecified"}}) {
    SCOPED_TRACE(c.server);
    Fixture f;
    f.MacOnWifi({0, ""});
    auto r = f.Make();
    Error e = r->Install(c.server);
    EXPECT_THAT(e.message(), HasSubstr(c.want));
    EXPECT_THAT(e.message(), HasSubstr(std::string("\"") + c.server + "\""));
    EXPECT_THAT(f.tools.argvs(), IsEmpty());
  }
}

TEST(Backup, WrittenBeforeTheChangeAndRemovedByRestore) {
  Fixture f;
  f.MacOnWifi({0, Sample("getdnsservers_two.txt")});
  f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), {0, ""});
  f.tools.Script(Set("Wi-Fi", {"1.1.1.1", "9.9.9.9"}), {0, ""});
  auto r = f.Make();
  ASSERT_TRUE(r->Install("100.100.100.100").ok());
  EXPECT_EQ(ReadFile(f.BackupPath()), R"({"service":"Wi-Fi","servers":["1.1.1.1","9.9.9.9"]})");
  struct stat st {};
  ASSERT_EQ(::stat(f.BackupPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(r->Restore().ok());
  EXPECT_FALSE(f.HasBackup());
}

TEST(Backup, AWriteFailureChangesNothing) {
  Fixture f;
  f.MacOnWifi({0, "1.1.1.1\n"});
  proc::FakeRunner& tools = f.tools;
  auto r = NewSystemResolver(tools, f.state.File("missing"), f.logger);
  Error e = r->Install("100.100.100.100");
  EXPECT_THAT(e.message(), HasSubstr("dns: write resolver backup: "));
  EXPECT_EQ(tools.argvs(), (std::vector<V>{kRoute, kOrder, kGetWifi}));
}

TEST(Backup, ANewResolverRestoresWhatADroppedOneLeft) {
  Fixture f;
  f.MacOnWifi({0, Sample("getdnsservers_two.txt")});
  f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), {0, ""});
  f.tools.Script(Set("Wi-Fi", {"1.1.1.1", "9.9.9.9"}), {0, ""});
  ASSERT_TRUE(f.Make()->Install("100.100.100.100").ok());  // dropped unrestored, as after SIGKILL
  f.tools.ClearCalls();
  auto r = f.Make();
  EXPECT_EQ(f.tools.argvs(),
            (std::vector<V>{Set("Wi-Fi", {"1.1.1.1", "9.9.9.9"}), kDscache, kKillall}));
  EXPECT_FALSE(f.HasBackup());
  EXPECT_THAT(f.sink->Lines().back(),
              HasSubstr("msg=\"restored resolver settings left by an earlier run\" service=Wi-Fi "
                        "servers=1.1.1.1,9.9.9.9"));
  // Nothing left to restore.
  f.tools.ClearCalls();
  EXPECT_TRUE(r->Restore().ok());
  f.Make();
  EXPECT_THAT(f.tools.argvs(), IsEmpty());
}

TEST(Backup, AnEmptyBackupIsRestoredAsEmpty) {
  Fixture f;
  f.MacOnWifi({0, ""});
  f.tools.Script(Set("Wi-Fi", {"Empty"}), {0, ""});
  f.state.WriteFile(kResolverBackupFile, R"({"service":"Wi-Fi","servers":[]})");
  f.Make();
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{Set("Wi-Fi", {"Empty"}), kDscache, kKillall}));
  EXPECT_FALSE(f.HasBackup());
}

TEST(Backup, AFileThatCouldNotBeRestoredStaysTheBackup) {
  Fixture f;
  f.MacOnWifi({0, "100.100.100.100\n"});  // still pointing at the mesh server
  const std::string left = R"({"service":"Wi-Fi","servers":["9.9.9.9"]})";
  f.state.WriteFile(kResolverBackupFile, left);
  f.tools.Script(Set("Wi-Fi", {"9.9.9.9"}), {1, "", "busy\n"});
  f.tools.Script(Set("Wi-Fi", {"9.9.9.9"}), {0, ""});
  auto r = f.Make();
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{Set("Wi-Fi", {"9.9.9.9"})}));
  EXPECT_THAT(f.sink->Lines().back(),
              HasSubstr("could not restore the resolver settings left by an earlier run"));
  ASSERT_TRUE(f.HasBackup());

  // Install takes the file instead of reading the servers (which are its own) and keeps it.
  f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), {0, ""});
  f.tools.ClearCalls();
  ASSERT_TRUE(r->Install("100.100.100.100").ok());
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{kRoute, kOrder, Set("Wi-Fi", {"100.100.100.100"}),
                                             kDscache, kKillall}));
  EXPECT_EQ(ReadFile(f.BackupPath()), left);
  f.tools.ClearCalls();
  ASSERT_TRUE(r->Restore().ok());
  EXPECT_EQ(f.tools.argvs().front(), Set("Wi-Fi", {"9.9.9.9"}));
  EXPECT_FALSE(f.HasBackup());
}

TEST(Backup, AFileOfAnotherServiceBlocksInstall) {
  Fixture f;
  f.MacOnWifi({0, "1.1.1.1\n"});
  const std::string left = R"({"service":"USB 10/100/1000 LAN","servers":["9.9.9.9"]})";
  f.state.WriteFile(kResolverBackupFile, left);
  f.tools.Script(Set("USB 10/100/1000 LAN", {"9.9.9.9"}), {1, "", "busy\n"});
  auto r = f.Make();
  f.tools.ClearCalls();
  Error e = r->Install("100.100.100.100");
  EXPECT_EQ(e.message(), "dns: resolver backup of service \"USB 10/100/1000 LAN\" not restored");
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{kRoute, kOrder}));
  EXPECT_EQ(ReadFile(f.BackupPath()), left);
  EXPECT_FALSE(r->taken());
}

// networksetup's answer for a service it does not know (exit status 4, as on a Mac).
Reply UnknownService(const std::string& service) {
  return {4,
          service +
              " is not a recognized network service.\n** Error: The parameters were not valid.\n"};
}

// A backup whose service is gone (a removed adapter) is dropped with a warning naming the
// service and its servers, and Install goes on with the primary service; any other failure
// keeps the backup, which then blocks Install.
TEST(Backup, ABackupOfAServiceThatNoLongerExistsIsDropped) {
  const std::string usb = "USB 10/100/1000 LAN";
  struct Case {
    const char* name;
    V servers;
    Reply restore;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"servers", {"9.9.9.9", "2001:db8::53"}, UnknownService(usb), true},
      {"no manual servers", {}, UnknownService(usb), true},
      {"another failure", {"9.9.9.9"}, {1, "", "busy\n"}, false},
      {"another status", {"9.9.9.9"}, {5, usb + " is not a recognized network service.\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.MacOnWifi({0, "1.1.1.1\n"});
    f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), {0, ""});
    std::string list;
    for (const auto& server : c.servers) list += (list.empty() ? "\"" : ",\"") + server + "\"";
    const std::string left_text = R"({"service":")" + usb + R"(","servers":[)" + list + "]}";
    f.state.WriteFile(kResolverBackupFile, left_text);
    const V restore = Set(usb, c.servers.empty() ? V{"Empty"} : c.servers);
    f.tools.Script(restore, c.restore);
    auto r = f.Make();
    EXPECT_EQ(f.tools.argvs(), (std::vector<V>{restore})) << "no flush";
    const std::string last = f.sink->Lines().back();
    Error e = r->Install("100.100.100.100");
    if (c.dropped) {
      EXPECT_THAT(last, HasSubstr("level=WARN"));
      EXPECT_THAT(last, HasSubstr("msg=\"dropping the resolver backup left by an earlier run: its "
                                  "network service no longer exists\" service=\"" +
                                  usb + "\" servers=" +
                                  (c.servers.empty() ? "Empty" : "9.9.9.9,2001:db8::53")));
      EXPECT_THAT(last, HasSubstr("exit status 4"));
      ASSERT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(ReadFile(f.BackupPath()), R"({"service":"Wi-Fi","servers":["1.1.1.1"]})");
    } else {
      EXPECT_THAT(last,
                  HasSubstr("could not restore the resolver settings left by an earlier run"));
      EXPECT_EQ(e.message(), "dns: resolver backup of service \"" + usb + "\" not restored");
      EXPECT_EQ(ReadFile(f.BackupPath()), left_text);
    }
    EXPECT_EQ(r->taken(), c.dropped);
  }
}

// A service removed while it pointed at the mesh server: Restore reports it, and the next start
// drops the backup.
TEST(Backup, AServiceRemovedWhileTakenIsReportedThenDroppedAtTheNextStart) {
  Fixture f;
  f.MacOnWifi({0, "1.1.1.1\n"});
  f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), {0, ""});
  f.tools.Script(Set("Wi-Fi", {"1.1.1.1"}), UnknownService("Wi-Fi"));
  auto r = f.Make();
  ASSERT_TRUE(r->Install("100.100.100.100").ok());
  f.tools.ClearCalls();
  Error e = r->Restore();
  EXPECT_THAT(e.message(), HasSubstr("-setdnsservers Wi-Fi 1.1.1.1: exit status 4: Wi-Fi is not a "
                                     "recognized network service."));
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{Set("Wi-Fi", {"1.1.1.1"})})) << "no flush";
  EXPECT_FALSE(r->taken());
  ASSERT_TRUE(f.HasBackup());

  f.tools.ClearCalls();
  f.Make();
  EXPECT_EQ(f.tools.argvs(), (std::vector<V>{Set("Wi-Fi", {"1.1.1.1"})}));
  EXPECT_FALSE(f.HasBackup());
  EXPECT_THAT(f.sink->Lines().back(), HasSubstr("its network service no longer exists"));
}

TEST(Backup, AMalformedFileIsReportedAndReplacedByTheNextInstall) {
  for (const std::string& bad :
       {std::string("{\"service\":"), std::string(R"({"servers":["1.1.1.1"]})"),
        std::string(R"({"service":"Wi-Fi","servers":["1.1.1.1","-x"]})"),
        std::string(R"({"service":"Wi-Fi","servers":"1.1.1.1"})"),
        std::string(R"({"service":"Wi-Fi","servers":[)") + std::string(70000, ' ') + "]}"}) {
    SCOPED_TRACE(bad);
    Fixture f;
    f.MacOnWifi({0, "1.1.1.1\n"});
    f.tools.Script(Set("Wi-Fi", {"100.100.100.100"}), {0, ""});
    f.state.WriteFile(kResolverBackupFile, bad);
    auto r = f.Make();
    EXPECT_THAT(f.tools.argvs(), IsEmpty());
    EXPECT_THAT(f.sink->Lines().back(),
                HasSubstr("resolver backup left by an earlier run is unusable"));
    ASSERT_TRUE(r->Install("100.100.100.100").ok());
    EXPECT_EQ(ReadFile(f.BackupPath()), R"({"service":"Wi-Fi","servers":["1.1.1.1"]})");
  }
}

// Through the stand-in in record mode, so the commands' arguments, standard input and the
// streams read are those of real child processes.
TEST(RecordMode, ArgumentsAndStreamsOfRealRuns) {
  macos::testing::ToolFolder folder;
  proc::RealRunner real;
  proc::ToolRunner tools(folder.root(), real);
  TempDir state;
  const std::string service = "USB 10/100/1000 LAN";
  folder.Reply(kRoute, RouteTo("en7"));
  folder.Reply(kOrder, Sample("service_order.txt"));
  // A warning on standard error is not a server line.
  folder.Reply({"/usr/sbin/networksetup", "-getdnsservers", service}, "1.1.1.1\n", 0,
               "networksetup[123]: warning: something\n");
  folder.Reply(kScutil, Sample("scutil_dns.txt"), 0, "nameserver[9] : 10.9.9.9\n");
  folder.Reply(Set(service, {"fd7a:115c:a1e0::53"}), "");
  folder.Reply(Set(service, {"1.1.1.1"}), "");
  folder.Reply(kDscache, "");
  folder.Reply(kKillall, "");
  auto r = NewSystemResolver(tools, state.path(), log::Logger::Discard());
  EXPECT_EQ(r->CurrentUpstreams(), (V{"192.168.1.1:53", "[fe80::1%en0]:53"}));
  ASSERT_TRUE(r->Install("fd7a:115c:a1e0::53").ok());
  ASSERT_TRUE(r->Restore().ok());
  EXPECT_EQ(folder.argvs(), (std::vector<V>{kScutil,
                                            kRoute,
                                            kOrder,
                                            {"/usr/sbin/networksetup", "-getdnsservers", service},
                                            Set(service, {"fd7a:115c:a1e0::53"}),
                                            kDscache,
                                            kKillall,
                                            Set(service, {"1.1.1.1"}),
                                            kDscache,
                                            kKillall}));
}

// The status of a real child: a backup of a service networksetup no longer knows is dropped.
TEST(RecordMode, ABackupOfAVanishedServiceIsDropped) {
  macos::testing::ToolFolder folder;
  proc::RealRunner real;
  proc::ToolRunner tools(folder.root(), real);
  TempDir state;
  state.WriteFile(kResolverBackupFile, R"({"service":"Thunderbolt Bridge","servers":["9.9.9.9"]})");
  folder.Reply(Set("Thunderbolt Bridge", {"9.9.9.9"}),
               "Thunderbolt Bridge is not a recognized network service.\n** Error: The parameters "
               "were not valid.\n",
               4);
  auto sink = std::make_shared<log::CaptureSink>();
  NewSystemResolver(tools, state.path(), std::make_shared<log::Logger>(sink));
  EXPECT_EQ(folder.argvs(), (std::vector<V>{Set("Thunderbolt Bridge", {"9.9.9.9"})}));
  EXPECT_FALSE(std::filesystem::exists(state.File(kResolverBackupFile)));
  ASSERT_FALSE(sink->Lines().empty());
  EXPECT_THAT(sink->Lines().back(), HasSubstr("service=\"Thunderbolt Bridge\" servers=9.9.9.9"));
}

TEST(RecordMode, AFailedChangeCarriesItsStatusAndOutput) {
  macos::testing::ToolFolder folder;
  proc::RealRunner real;
  proc::ToolRunner tools(folder.root(), real);
  TempDir state;
  folder.Reply(kRoute, RouteTo("en0"));
  folder.Reply(kOrder, Sample("service_order.txt"));
  folder.Reply(kGetWifi, Sample("getdnsservers_none.txt"));
  folder.Reply(Set("Wi-Fi", {"100.100.100.100"}), "", 14, "** Error: denied\n");
  auto r = NewSystemResolver(tools, state.path(), log::Logger::Discard());
  Error e = r->Install("100.100.100.100");
  EXPECT_THAT(e.message(), HasSubstr("networksetup set dns: "));
  EXPECT_THAT(e.message(), HasSubstr("-setdnsservers Wi-Fi 100.100.100.100: exit status 14"));
  EXPECT_THAT(e.message(), HasSubstr("** Error: denied"));
}

}  // namespace
}  // namespace qv::dns
