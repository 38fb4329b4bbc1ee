#include "internal/wgengine/commands.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/bytes.h"
#include "platform/base/mutex.h"
#include "platform/macos/route_layout.h"
#include "platform/macos/testing/tool_folder.h"

namespace qv::wgengine {
namespace {

using macos::FormatRouteGet;
using macos::kRouteNotInTable;
using macos::RouteChangeLine;
using macos::testing::Rule;
using macos::testing::ToolFolder;
using net::IPAddr;
using net::IPPrefix;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

const char* kRoute = "/sbin/route";
const char* kIfconfig = "/sbin/ifconfig";

V Route(V args) {
  args.insert(args.begin(), kRoute);
  return args;
}
V Ifconfig(V args) {
  args.insert(args.begin(), kIfconfig);
  return args;
}

// The commands as the daemon runs them: the tool folder's stand-ins in record mode, reached by
// their macOS paths through a ToolRunner over real child processes.
struct Host {
  ToolFolder folder;
  proc::RealRunner real;
  proc::ToolRunner tools{folder.root(), real};
  HostTools t{tools};

  // Every route delete succeeds `ok` times, then fails as a Mac does once none is left.
  void Deletes(const V& del, int ok, const std::string& dest) {
    if (ok > 0) folder.Add(Rule{.argv = del, .times = ok});
    folder.Add(Rule{.argv = del,
                    .stderr_text = std::string(kRouteNotInTable) +
                                   RouteChangeLine("delete", false, dest, "not in table"),
                    .exit = 1});
  }
};

TEST(Builders, ArgumentsPerFamily) {
  struct Case {
    const char* prefix;
    V net, on_iface;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8",
       {"-n", "add", "-net", "10.0.0.0/8"},
       {"-n", "delete", "-net", "10.0.0.0/8", "-interface", "utun4"}},
      {"10.1.2.3/8",
       {"-n", "add", "-net", "10.1.2.3/8"},
       {"-n", "delete", "-net", "10.1.2.3/8", "-interface", "utun4"}},
      {"2001:db8::/32",
       {"-n", "add", "-inet6", "-net", "2001:db8::/32"},
       {"-n", "delete", "-inet6", "-net", "2001:db8::/32", "-interface", "utun4"}},
      {"::ffff:10.0.0.0/104",
       {"-n", "add", "-inet6", "-net", "::ffff:10.0.0.0/104"},
       {"-n", "delete", "-inet6", "-net", "::ffff:10.0.0.0/104", "-interface", "utun4"}},
  };
  for (const auto& c : cases) {
    IPPrefix p = IPPrefix::MustParse(c.prefix);
    EXPECT_EQ(darwinRouteArgs("add", p), c.net) << c.prefix;
    EXPECT_EQ(darwinRouteOnInterfaceArgs("delete", p, "utun4"), c.on_iface) << c.prefix;
  }
  EXPECT_EQ(darwinHostRouteArgs("add", IPAddr::MustParse("192.0.2.7")),
            (V{"-n", "add", "-host", "192.0.2.7"}));
  EXPECT_EQ(darwinHostRouteArgs("delete", IPAddr::MustParse("fe80::1%en0")),
            (V{"-n", "delete", "-inet6", "-host", "fe80::1%en0"}));
  EXPECT_EQ(darwinHostRouteArgs("delete", IPAddr::MustParse("::ffff:192.0.2.7")),
            (V{"-n", "delete", "-inet6", "-host", "::ffff:192.0.2.7"}));
  auto text = [](const std::vector<IPPrefix>& v) {
    V out;
    for (const auto& p : v) out.push_back(p.String());
    return out;
  };
  EXPECT_EQ(text(defaultRouteHalves(false)), (V{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(text(defaultRouteHalves(true)), (V{"::/1", "8000::/1"}));
}

// An add runs alone; only when the destination is taken is it deleted until a delete fails, at
// most eight times, and added once more. Any other failure is returned as it is.
TEST(Commands, DeleteLoopOnlyWhenTheAddFindsTheDestinationTaken) {
  struct Case {
    const char* name;
    int taken;            // stacked routes the table holds: 0, or the add's first try fails
    size_t deletes_run;   // the delete loop's deletes
    bool second_add_ok;   // the add after the loop
    std::string refusal;  // the first add fails with this instead of "File exists"
  };
  const std::vector<Case> cases = {
      {"nothing in the way: the add alone", 0, 0, true, ""},
      {"a stale route in the way", 1, 2, true, ""},
      {"three stacked routes", 3, 4, true, ""},
      {"eight stacked routes: the ninth delete fails", 8, 8, true, ""},
      {"nine stacked routes: one stays and the add fails", 9, 8, false, ""},
      {"another refusal: no delete", 0, 0, false, "Network is unreachable"},
  };
  struct Op {
    const char* name;
    V del, add;
    std::string dest;
    bool host;
    std::function<Error(const HostTools&)> run;
  };
  const std::vector<Op> ops = {
      {"network route", Route({"-n", "delete", "-net", "10.0.0.0/8"}),
       Route({"-n", "add", "-net", "10.0.0.0/8", "-interface", "utun4"}), "10.0.0.0", false,
       [](const HostTools& t) { return routeAdd(t, IPPrefix::MustParse("10.0.0.0/8"), "utun4"); }},
      {"host route", Route({"-n", "delete", "-host", "192.0.2.7"}),
       Route({"-n", "add", "-host", "192.0.2.7", "192.168.50.1"}), "192.0.2.7", true,
       [](const HostTools& t) {
         return hostRouteAdd(t, IPAddr::MustParse("192.0.2.7"),
                             Path{"en0", IPAddr::MustParse("192.168.50.1"), true});
       }},
  };
  for (const auto& op : ops) {
    for (const auto& c : cases) {
      // A host route is one per address: it takes one delete.
      if (op.host && c.taken > 1) continue;
      SCOPED_TRACE(StrCat(op.name, ": ", c.name));
      Host h;
      h.Deletes(op.del, c.taken, op.dest);
      const std::string exists = "route: writing to routing socket: File exists\n";
      if (!c.refusal.empty()) {
        h.folder.Reply(op.add, "", 1, c.refusal);
      } else {
        if (c.taken > 0)
          h.folder.Add(Rule{.argv = op.add, .stderr_text = exists, .exit = 1, .times = 1});
        if (c.second_add_ok) {
          h.folder.Reply(op.add, RouteChangeLine("add", op.host, op.dest, "gateway x"));
        } else {
          h.folder.Reply(op.add, "", 1, exists);
        }
      }
      Error err = op.run(h.t);
      EXPECT_EQ(err.ok(), c.second_add_ok) << err.message();
      std::vector<V> want = {op.add};
      if (c.taken > 0) {
        want.insert(want.end(), op.host ? 1 : c.deletes_run, op.del);
        want.push_back(op.add);
      }
      EXPECT_EQ(h.folder.argvs(), want);
    }
  }
}

TEST(Commands, RouteKindsAndFamilies) {
  struct Case {
    const char* name;
    std::function<Error(const HostTools&)> op;
    V cmd;  // the one command it runs; empty: none
  };
  const IPAddr v4gw = IPAddr::MustParse("192.168.50.1");
  const IPAddr v6gw = IPAddr::MustParse("fe80::1%en0");
  const std::vector<Case> cases = {
      {"IPv6 blackhole",
       [](const HostTools& t) { return routeBlackhole(t, IPPrefix::MustParse("::/1")); },
       Route({"-n", "add", "-inet6", "-net", "::/1", "::1", "-blackhole"})},
      {"IPv4 blackhole",
       [](const HostTools& t) { return routeBlackhole(t, IPPrefix::MustParse("198.51.100.0/24")); },
       Route({"-n", "add", "-net", "198.51.100.0/24", "127.0.0.1", "-blackhole"})},
      {"via an IPv4 gateway",
       [&](const HostTools& t) {
         return routeVia(t, IPPrefix::MustParse("203.0.113.0/24"), v4gw, "en0");
       },
       Route({"-n", "add", "-net", "203.0.113.0/24", "192.168.50.1"})},
      {"IPv6 prefix, IPv6 gateway",
       [&](const HostTools& t) {
         return routeVia(t, IPPrefix::MustParse("2001:db8::/32"), v6gw, "en0");
       },
       Route({"-n", "add", "-inet6", "-net", "2001:db8::/32", "fe80::1%en0"})},
      // An on-link IPv6 route would send off-link destinations to neighbour discovery.
      {"IPv6 prefix, IPv4 gateway: not on the interface, nothing added",
       [&](const HostTools& t) {
         return routeVia(t, IPPrefix::MustParse("2001:db8::/32"), v4gw, "en0");
       },
       {}},
      {"IPv6 prefix, no gateway: nothing added",
       [&](const HostTools& t) {
         return routeVia(t, IPPrefix::MustParse("2001:db8::/32"), IPAddr(), "en0");
       },
       {}},
      {"IPv6 prefix, IPv4 gateway, no interface: nothing added",
       [&](const HostTools& t) {
         return routeVia(t, IPPrefix::MustParse("2001:db8::/32"), v4gw, "");
       },
       {}},
      {"4in6 prefix counts as IPv6: its IPv6 gateway",
       [&](const HostTools& t) {
         return routeVia(t, IPPrefix::MustParse("::ffff:203.0.113.0/120"), v6gw, "en0");
       },
       Route({"-n", "add", "-inet6", "-net", "::ffff:203.0.113.0/120", "fe80::1%en0"})},
      {"4in6 prefix counts as IPv6: never the interface",
       [&](const HostTools& t) {
         return routeVia(t, IPPrefix::MustParse("::ffff:203.0.113.0/120"), v4gw, "en0");
       },
       {}},
      {"IPv4 prefix, no gateway: the interface",
       [](const HostTools& t) {
         return routeVia(t, IPPrefix::MustParse("203.0.113.0/24"), IPAddr(), "en0");
       },
       Route({"-n", "add", "-net", "203.0.113.0/24", "-interface", "en0"})},
      {"IPv4 prefix, IPv6 gateway: the interface",
       [&](const HostTools& t) {
         return routeVia(t, IPPrefix::MustParse("203.0.113.0/24"), v6gw, "en0");
       },
       Route({"-n", "add", "-net", "203.0.113.0/24", "-interface", "en0"})},
      {"host route delete, IPv4",
       [](const HostTools& t) { return hostRouteDel(t, IPAddr::MustParse("192.0.2.7")); },
       Route({"-n", "delete", "-host", "192.0.2.7"})},
      {"host route delete, IPv6 with zone",
       [](const HostTools& t) { return hostRouteDel(t, IPAddr::MustParse("fe80::7%en0")); },
       Route({"-n", "delete", "-inet6", "-host", "fe80::7%en0"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    if (!c.cmd.empty()) h.folder.Reply(c.cmd, "");
    Error err = c.op(h.t);
    EXPECT_TRUE(err.ok()) << err.message();
    // Nothing in the way: an add runs alone, with no delete before it.
    EXPECT_EQ(h.folder.argvs(), c.cmd.empty() ? std::vector<V>{} : std::vector<V>{c.cmd});
  }
}

TEST(Commands, FailuresCarryTheBareNameArgumentsAndTrimmedOutput) {
  Host h;
  const V del = Route({"-n", "delete", "-net", "10.0.0.0/8"});
  h.Deletes(del, 0, "10.0.0.0");
  h.folder.Reply(Route({"-n", "add", "-net", "10.0.0.0/8", "-interface", "utun4"}),
                 "add net 10.0.0.0: gateway utun4: File exists\n", 1,
                 "route: writing to routing socket: File exists\n");
  Error err = routeAdd(h.t, IPPrefix::MustParse("10.0.0.0/8"), "utun4");
  EXPECT_EQ(err.message(),
            "route [-n add -net 10.0.0.0/8 -interface utun4]: exit status 1: add net 10.0.0.0: "
            "gateway utun4: File exists\nroute: writing to routing socket: File exists");

  err = routeDelAny(h.t, IPPrefix::MustParse("10.0.0.0/8"));
  EXPECT_EQ(err.message(),
            "route [-n delete -net 10.0.0.0/8]: exit status 1: route: writing to routing socket: "
            "not in table\ndelete net 10.0.0.0: not in table");
}

TEST(Commands, InterfaceAddressesPerFamilyStopAtTheFirstFailure) {
  Host h;
  const V v4 = Ifconfig({"utun4", "inet", "100.64.0.1", "100.64.0.1", "alias"});
  const V v6 = Ifconfig({"utun4", "inet6", "fd7a:115c:a1e0::1", "prefixlen", "128", "alias"});
  const V mapped = Ifconfig({"utun4", "inet6", "::ffff:100.64.0.1", "prefixlen", "128", "alias"});
  const V last = Ifconfig({"utun4", "inet", "100.64.0.9", "100.64.0.9", "alias"});
  h.folder.Reply(v4, "");
  h.folder.Reply(v6, "");
  h.folder.Reply(mapped, "", 1, macos::IfconfigNoSuchInterface("utun4"));
  h.folder.Reply(last, "");
  Error err = applyInterfaceAddresses(
      h.t, "utun4",
      {IPPrefix::MustParse("100.64.0.1/32"), IPPrefix::MustParse("fd7a:115c:a1e0::1/128"),
       IPPrefix::MustParse("::ffff:100.64.0.1/128"), IPPrefix::MustParse("100.64.0.9/32")});
  EXPECT_EQ(err.message(),
            "wgengine: assign ::ffff:100.64.0.1/128: exit status 1: ifconfig: interface utun4 "
            "does not exist");
  EXPECT_EQ(h.folder.argvs(), (std::vector<V>{v4, v6, mapped}));

  h.folder.ClearLog();
  EXPECT_TRUE(applyInterfaceAddresses(h.t, "utun4", {}).ok());
  EXPECT_TRUE(h.folder.argvs().empty());

  // Up: the run error alone, whatever the tool wrote.
  h.folder.Reply(Ifconfig({"utun9", "up"}), "", 1, macos::IfconfigNoSuchInterface("utun9"));
  h.folder.Reply(Ifconfig({"utun4", "up"}), "");
  EXPECT_EQ(ifaceUp(h.t, "utun9").message(), "exit status 1");
  EXPECT_TRUE(ifaceUp(h.t, "utun4").ok());
}

// The delete of each form the add used; an interface that no longer holds the address is done.
TEST(Commands, InterfaceAddressRemovalPerFamily) {
  struct Case {
    const char* name;
    const char* addr;
    V argv;
    std::string err;  // what ifconfig writes on standard error
    int exit;
    std::string want;  // the error; empty: none
  };
  const std::vector<Case> cases = {
      {"IPv4", "100.64.0.3", Ifconfig({"utun4", "inet", "100.64.0.3", "-alias"}), "", 0, ""},
      {"IPv6", "fd7a:115c:a1e0::3", Ifconfig({"utun4", "inet6", "fd7a:115c:a1e0::3", "-alias"}), "",
       0, ""},
      {"IPv4-mapped goes as IPv6", "::ffff:100.64.0.3",
       Ifconfig({"utun4", "inet6", "::ffff:100.64.0.3", "-alias"}), "", 0, ""},
      {"already gone", "100.64.0.3", Ifconfig({"utun4", "inet", "100.64.0.3", "-alias"}),
       std::string(macos::kIfconfigNoSuchAddress), 1, ""},
      {"no interface", "100.64.0.3", Ifconfig({"utun4", "inet", "100.64.0.3", "-alias"}),
       macos::IfconfigNoSuchInterface("utun4"), 1,
       "wgengine: unassign 100.64.0.3: exit status 1: ifconfig: interface utun4 does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.folder.Reply(c.argv, "", c.exit, c.err);
    Error err = removeInterfaceAddress(h.t, "utun4", IPAddr::MustParse(c.addr));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(h.folder.argvs(), std::vector<V>{c.argv});
  }
}

TEST(Commands, ScrubDeletesEveryHalfOnTheInterfaceAndIgnoresFailures) {
  Host h;
  h.folder.Add(Rule{.argv = {kRoute, "-n", "delete"}, .prefix = true, .exit = 1});
  scrubStaleDefaultRoutes(h.t, "");
  EXPECT_TRUE(h.folder.argvs().empty());
  scrubStaleDefaultRoutes(h.t, "utun7");
  EXPECT_EQ(h.folder.argvs(),
            (std::vector<V>{
                Route({"-n", "delete", "-net", "0.0.0.0/1", "-interface", "utun7"}),
                Route({"-n", "delete", "-net", "128.0.0.0/1", "-interface", "utun7"}),
                Route({"-n", "delete", "-inet6", "-net", "::/1", "-interface", "utun7"}),
                Route({"-n", "delete", "-inet6", "-net", "8000::/1", "-interface", "utun7"}),
            }));
}

std::string GetAnswer(const std::string& to, const std::string& gateway, const std::string& iface) {
  return FormatRouteGet({.route_to = to,
                         .destination = "default",
                         .mask = "default",
                         .gateway = gateway,
                         .interface = iface,
                         .flags = gateway.empty() ? "UP,DONE,STATIC" : "UP,GATEWAY,DONE,STATIC"});
}

TEST(Commands, RouteGetSamplesAndPins) {
  struct Case {
    const char* name;
    std::string addr;
    std::string out, err;
    int exit = 0;
    Path want;
    V pin;  // the host route the pin adds; empty: the pin fails to resolve
  };
  const std::vector<Case> cases = {
      {"gateway and interface",
       "192.0.2.7",
       GetAnswer("192.0.2.7", "192.168.50.1", "en0"),
       "",
       0,
       {"en0", IPAddr::MustParse("192.168.50.1"), true},
       Route({"-n", "add", "-host", "192.0.2.7", "192.168.50.1"})},
      {"link reference is no gateway: the pin uses the interface",
       "192.0.2.7",
       GetAnswer("192.0.2.7", "link#5", "en0"),
       "",
       0,
       {"en0", IPAddr(), true},
       Route({"-n", "add", "-host", "192.0.2.7", "-interface", "en0"})},
      {"IPv6 gateway with zone, whatever the pinned address's family",
       "192.0.2.7",
       GetAnswer("192.0.2.7", "fe80::1%en0", "en0"),
       "",
       0,
       {"en0", IPAddr::MustParse("fe80::1%en0"), true},
       Route({"-n", "add", "-host", "192.0.2.7", "fe80::1%en0"})},
      {"IPv6 destination",
       "2001:db8::7",
       GetAnswer("2001:db8::7", "fe80::1%en0", "en0"),
       "",
       0,
       {"en0", IPAddr::MustParse("fe80::1%en0"), true},
       Route({"-n", "add", "-inet6", "-host", "2001:db8::7", "fe80::1%en0"})},
      {"no interface line: no path even with a gateway",
       "192.0.2.7",
       "    gateway: 192.168.50.1\n      flags: <UP,GATEWAY,DONE>\n",
       "",
       0,
       {"", IPAddr::MustParse("192.168.50.1"), false},
       {}},
      {"not in table", "192.0.2.7", "", std::string(kRouteNotInTable), 1, {}, {}},
      {"interface on standard error is ignored",
       "192.0.2.7",
       "    gateway: 192.168.50.1\n",
       "  interface: en9\n",
       0,
       {"", IPAddr::MustParse("192.168.50.1"), false},
       {}},
      {"a later line replaces an earlier one",
       "192.0.2.7",
       "    gateway: 192.168.50.1\n  interface: en0\n    gateway: link#4\n  interface: en1\n",
       "",
       0,
       {"en1", IPAddr(), true},
       Route({"-n", "add", "-host", "192.0.2.7", "-interface", "en1"})},
      {"a failing run with an answer is no path",
       "192.0.2.7",
       GetAnswer("192.0.2.7", "192.168.50.1", "en0"),
       "",
       1,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    IPAddr addr = IPAddr::MustParse(c.addr);
    V get = addr.Is6() ? Route({"-n", "get", "-inet6", c.addr}) : Route({"-n", "get", c.addr});
    h.folder.Reply(get, c.out, c.exit, c.err);
    Path got = routeGet(h.t, addr);
    EXPECT_EQ(got.Found, c.want.Found);
    EXPECT_EQ(got.Interface, c.want.Interface);
    EXPECT_EQ(got.Gateway, c.want.Gateway) << got.Gateway.String();

    V del = addr.Is6() ? Route({"-n", "delete", "-inet6", "-host", c.addr})
                       : Route({"-n", "delete", "-host", c.addr});
    h.folder.Reply(del, "", 1, std::string(kRouteNotInTable));
    if (!c.pin.empty()) h.folder.Reply(c.pin, "");
    h.folder.ClearLog();
    Error err = pinEndpoint(h.t, addr);
    if (c.pin.empty()) {
      EXPECT_EQ(err.message(), "wgengine: cannot resolve path to " + c.addr);
      EXPECT_EQ(h.folder.argvs(), std::vector<V>{get});
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(h.folder.argvs(), (std::vector<V>{get, c.pin}));
    }
  }
}

// Every task runs once, as many at a time as the bound allows and never more: the first tasks
// wait until that many are under way (bounded, so a shortfall fails instead of hanging).
TEST(Commands, RunConcurrentlyRunsEachTaskOnceWithinTheBound) {
  for (size_t bound : {size_t{1}, size_t{3}, kRouteCommandsInFlight}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{20}}) {
      SCOPED_TRACE(StrCat("bound ", bound, ", ", n, " tasks"));
      qv::Mutex mu;
      qv::CondVar cv;
      std::vector<int> runs(n, 0);
      size_t running = 0, most = 0;
      bool opened = false, waited_out = false;
      runConcurrently(n, bound, [&](size_t i) {
        qv::UniqueLock lock(mu);
        ++runs[i];
        most = std::max(most, ++running);
        if (running >= std::min(n, bound)) opened = true;
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(10),
                         [&]() QV_REQUIRES(mu) { return opened; })) {
          waited_out = true;
        }
        --running;
      });
      EXPECT_EQ(runs, std::vector<int>(n, 1));
      EXPECT_FALSE(waited_out);
      EXPECT_EQ(most, std::min(n, bound));
    }
  }
}

TEST(Commands, DefaultPathAsksForTheFixedAddress) {
  Host h;
  h.folder.Reply(Route({"-n", "get", "1.1.1.1"}), GetAnswer("1.1.1.1", "192.168.50.1", "en0"));
  Path p = routeDefaultPath(h.t);
  EXPECT_EQ(p, (Path{"en0", IPAddr::MustParse("192.168.50.1"), true}));

  Host none;
  none.folder.Reply(Route({"-n", "get", "1.1.1.1"}), "    gateway: 192.168.50.1\n");
  EXPECT_EQ(routeDefaultPath(none.t), Path{}) << "no interface: neither gateway nor interface";

  // The IPv6 default route is asked for by name.
  const V get6 = Route({"-n", "get", "-inet6", "default"});
  Host v6;
  v6.folder.Reply(get6, GetAnswer("default", "fe80::1%en0", "en0"));
  EXPECT_EQ(routeDefaultPath6(v6.t), (Path{"en0", IPAddr::MustParse("fe80::1%en0"), true}));
  EXPECT_EQ(v6.folder.argvs(), std::vector<V>{get6});
  Host no_v6;
  no_v6.folder.Reply(get6, "", 1, std::string(kRouteNotInTable));
  EXPECT_EQ(routeDefaultPath6(no_v6.t), Path{});
}

// A tool that never returns is ended by the runner's bound (on the caller's clock), and the
// caller can tell it was a deadline.
TEST(Commands, HungToolEndsAtTheBoundAsADeadline) {
  namespace fs = std::filesystem;
  ToolFolder folder;
  fs::path route = fs::path(folder.Tool(kRoute));
  fs::path started = fs::path(folder.root()) / "started";
  fs::remove(route);
  {
    std::ofstream f(route);
    f << "#!/bin/sh\n: > " << started.string() << "\nexec sleep 600\n";
  }
  fs::permissions(route, fs::perms::owner_all);
  FakeClock clock;
  proc::RealRunner real;
  proc::ToolRunner tools(folder.root(), real);
  HostTools t{tools, Background(clock)};
  Error err;
  std::thread run([&] { err = routeDelAny(t, IPPrefix::MustParse("10.0.0.0/8")); });
  for (int i = 0; i < 2000 && !fs::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(started)) << "the tool did not start";
  clock.Advance(proc::kToolTimeout);
  run.join();
  EXPECT_TRUE(err.IsDeadline()) << err.message();
  EXPECT_EQ(err.message(), "route [-n delete -net 10.0.0.0/8]: killed after time-out: ");
}

}  // namespace
}  // namespace qv::wgengine
