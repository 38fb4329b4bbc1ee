#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "internal/wgengine/addresses.h"
#include "internal/wgengine/real_engine.h"
#include "platform/base/bytes.h"
#include "platform/base/mutex.h"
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
// Commands step by step: a step's commands run concurrently, so their order within it is free.
using Steps = std::vector<Cmds>;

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
Cmds Tunnel(const std::string& p) { return {Net("add", p, {"-interface", "utun4"})}; }
Cmds Via(const std::string& p, const std::string& gw) { return {Net("add", p, {gw})}; }
Cmds Hole(const std::string& p) {
  return {Net("add", p, {Is6(p) ? "::1" : "127.0.0.1", "-blackhole"})};
}
// A pin along the endpoint's own path: the look-up, then the host route.
Cmds Pin(const std::string& addr, V how) { return {Get(addr), Host("add", addr, how)}; }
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
Cmds HostDels(std::initializer_list<std::string> addrs) {
  Cmds out;
  for (const auto& a : addrs) out.push_back(Host("delete", a));
  return out;
}
const Cmds kHalves4 = Cat({Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1")});
const Cmds kHalves6 = Cat({Tunnel("::/1"), Tunnel("8000::/1")});

// The commands cut into the expected steps' sizes, each step sorted, beside the expected steps
// sorted the same way; a log longer or shorter than the steps shows as a last step of its own.
std::pair<Steps, Steps> AsSteps(const Cmds& got, Steps want) {
  Steps cut;
  size_t at = 0;
  for (auto& step : want) {
    std::sort(step.begin(), step.end());
    size_t n = std::min(step.size(), got.size() - at);
    Cmds part(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + n));
    std::sort(part.begin(), part.end());
    cut.push_back(std::move(part));
    at += n;
  }
  if (at < got.size()) cut.emplace_back(got.begin() + static_cast<long>(at), got.end());
  std::erase_if(want, [](const Cmds& s) { return s.empty(); });
  std::erase_if(cut, [](const Cmds& s) { return s.empty(); });
  return {std::move(cut), std::move(want)};
}
#define EXPECT_STEPS(got, ...)                       \
  do {                                               \
    auto [cut_, want_] = AsSteps(got, __VA_ARGS__);  \
    EXPECT_EQ(cut_, want_) << "(steps as commands)"; \
  } while (0)

std::string PathAnswer(const std::string& to, const std::string& gw, const std::string& iface) {
  return macos::FormatRouteGet({.route_to = to,
                                .destination = "default",
                                .mask = "default",
                                .gateway = gw,
                                .interface = iface,
                                .flags = "UP,GATEWAY,DONE,STATIC"});
}

// A Mac's routing table as far as the plan touches it, behind a route tool that records every
// call: an add of a destination the table holds fails with "File exists", a delete of one it
// does not hold with "not in table". Look-ups answer from the paths set here, never from the
// table: every IPv4 address through gw4 on if4, every IPv6 one, the default route's included,
// through fe80::1%en0 on en0. Calls may come from several threads at once.
class TableRunner final : public proc::CommandRunner {
 public:
  struct Call {
    V argv;
    uint64_t start = 0, end = 0;  // on one counter shared by every call's start and end
  };

  Result<proc::Output> Run(const Context&, const proc::Command& cmd) override {
    V argv = {cmd.path};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    qv::UniqueLock lock(mu_);
    const size_t me = calls_.size();
    calls_.push_back({argv, ++clock_});
    const bool gated = gate_ && gate_(argv);
    if (gated) {
      ++in_gate_;
      max_in_gate_ = std::max(max_in_gate_, in_gate_);
      if (in_gate_ >= gate_at_) opened_ = true;
      cv_.notify_all();
      // Bounded, so a plan that never reaches the gate's count fails the test instead of
      // hanging it.
      if (!cv_.wait_for(lock, std::chrono::seconds(10),
                        [&]() QV_REQUIRES(mu_) { return opened_; })) {
        timed_out_ = true;
      }
      // The first calls through hold on a moment longer, long enough for a call beyond the
      // count to show up if nothing stops it.
      if (probe_over_ && !probed_) {
        cv_.wait_for(lock, std::chrono::milliseconds(200),
                     [&]() QV_REQUIRES(mu_) { return probed_ || in_gate_ > gate_at_; });
        probed_ = true;
        cv_.notify_all();
      }
    }
    proc::Output out = Answer(argv, cmd.merge_stderr);
    if (gated) --in_gate_;
    calls_[me].end = ++clock_;
    return out;
  }

  // Calls matching gate wait until `at` of them are under way at once. With probe_over, the
  // first `at` then wait up to 200 ms more for one beyond them, so that MaxInGate shows a bound
  // that is not kept.
  void Gate(std::function<bool(const V&)> gate, size_t at, bool probe_over = false) {
    qv::MutexLock lock(mu_);
    gate_ = std::move(gate);
    gate_at_ = at;
    opened_ = false;
    max_in_gate_ = 0;
    probe_over_ = probe_over;
    probed_ = false;
  }
  size_t MaxInGate() const {
    qv::MutexLock lock(mu_);
    return max_in_gate_;
  }
  bool GateTimedOut() const {
    qv::MutexLock lock(mu_);
    return timed_out_;
  }
  void Fail(const V& argv) {
    qv::MutexLock lock(mu_);
    failing_.insert(argv);
  }
  void Heal() {
    qv::MutexLock lock(mu_);
    failing_.clear();
  }
  // The look-up finds no route.
  void NotInTable(const V& get) {
    qv::MutexLock lock(mu_);
    no_route_.insert(get);
  }
  void Answer(const V& get, std::string text) {
    qv::MutexLock lock(mu_);
    answers_[get] = std::move(text);
  }
  void SetPath4(std::string gw, std::string iface) {
    qv::MutexLock lock(mu_);
    gw4_ = std::move(gw);
    if4_ = std::move(iface);
  }
  void SetNoV6Default(bool none) {
    qv::MutexLock lock(mu_);
    no_v6_default_ = none;
  }
  // Routes the table holds beyond what stood at the start: "net 10.0.0.0/8 -interface utun4".
  std::set<std::string> Table() const {
    qv::MutexLock lock(mu_);
    std::set<std::string> out;
    for (const auto& [k, v] : table_) out.insert(k + " " + v);
    return out;
  }
  // Destinations only: "net 10.0.0.0/8", "host 192.0.2.1".
  std::set<std::string> Keys() const {
    qv::MutexLock lock(mu_);
    std::set<std::string> out;
    for (const auto& [k, v] : table_) out.insert(k);
    return out;
  }
  void Put(const std::string& key, const std::string& target) {
    qv::MutexLock lock(mu_);
    table_[key] = target;
  }
  std::vector<Call> Calls() const {
    qv::MutexLock lock(mu_);
    return calls_;
  }
  // The commands since the last call, in the order they started.
  Cmds Take() {
    qv::MutexLock lock(mu_);
    Cmds out;
    for (size_t i = taken_; i < calls_.size(); ++i) out.push_back(calls_[i].argv);
    taken_ = calls_.size();
    return out;
  }

 private:
  static proc::Output Exit1(std::string text) {
    proc::Output o;
    o.exit_code = 1;
    o.output = std::move(text);
    return o;
  }

  // Under mu_.
  proc::Output Answer(const V& argv, bool merge_stderr) {
    const V args(argv.begin() + 1, argv.end());
    std::string refused = macos::CheckRoute(args);
    if (argv[0] != "/sbin/route" || !refused.empty()) {
      return Exit1("refused: " + refused);
    }
    const std::string& verb = args[1];
    const bool v6 = args[2] == "-inet6";
    if (verb == "get") {
      if (no_route_.count(argv) || (v6 && no_v6_default_ && argv == kGet6Default)) {
        return Exit1(merge_stderr ? std::string(macos::kRouteNotInTable) : "");
      }
      proc::Output o;
      if (auto it = answers_.find(argv); it != answers_.end()) {
        o.output = it->second;
      } else {
        o.output = v6 ? PathAnswer(args.back(), "fe80::1%en0", "en0")
                      : PathAnswer(args.back(), gw4_, if4_);
      }
      return o;
    }
    if (failing_.count(argv)) {
      return Exit1("route: writing to routing socket: Network is unreachable\n");
    }
    size_t at = v6 ? 3 : 2;
    const bool host = args[at] == "-host";
    std::string dest = args[at + 1];
    if (!host) dest = IPPrefix::MustParse(dest).Masked().String();
    const std::string key = (host ? "host " : "net ") + dest;
    std::string target;
    for (size_t i = at + 2; i < args.size(); ++i) target += (target.empty() ? "" : " ") + args[i];
    auto it = table_.find(key);
    if (verb == "add") {
      if (it != table_.end()) return Exit1("route: writing to routing socket: File exists\n");
      table_[key] = target;
      return {};
    }
    // A delete with an interface removes only a route on that interface.
    if (it == table_.end() || (!target.empty() && it->second != target)) {
      return Exit1(std::string(macos::kRouteNotInTable));
    }
    table_.erase(it);
    return {};
  }

  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  std::vector<Call> calls_;
  size_t taken_ = 0;
  uint64_t clock_ = 0;
  std::map<std::string, std::string> table_;
  std::set<V> failing_, no_route_;
  std::map<V, std::string> answers_;
  std::string gw4_ = "192.168.50.1", if4_ = "en0";
  bool no_v6_default_ = false;
  std::function<bool(const V&)> gate_;
  size_t gate_at_ = 0, in_gate_ = 0, max_in_gate_ = 0;
  bool opened_ = false, timed_out_ = false, probe_over_ = false, probed_ = false;
};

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

// The engine's route plan over the table above.
struct Plan {
  TableRunner table;
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  RealEngine engine{
      std::make_shared<log::Logger>(sink, log::Options{log::Level::kDebug, nullptr, {}}), table};

  Plan() { engine.setInterfaceForTest("utun4"); }
  // As Reconfigure will: the plan, then the configuration stored when it succeeded.
  Error Apply(const Config& c) {
    Error err = engine.applyRoutesForTest(c);
    if (err.ok()) engine.storeConfigForTest(c);
    return err;
  }
  void Clear() { engine.clearRoutesForTest(); }
  Cmds Take() { return table.Take(); }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) {
      if (l.find("level=WARN") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The engine's record of what it installed, as the table's destinations.
  std::set<std::string> Recorded() const {
    std::set<std::string> out;
    for (const auto& p : engine.routedForTest()) out.insert("net " + p.Masked().String());
    for (const auto& a : engine.pinnedForTest()) out.insert("host " + a.String());
    return out;
  }
};

TEST(RoutePlan, FullPlanForAnExit) {
  struct Case {
    const char* name;
    bool kill_switch;
    V order;  // the record, in the plan's order
  };
  for (const Case& c : {Case{"kill switch off: IPv6 halves first",
                             false,
                             {"100.64.0.2/32", "100.64.0.3/32", "::/1", "8000::/1", "0.0.0.0/1",
                              "128.0.0.0/1", "203.0.113.0/24", "198.18.0.0/15"}},
                        Case{"kill switch on: IPv4 halves first",
                             true,
                             {"100.64.0.2/32", "100.64.0.3/32", "0.0.0.0/1", "128.0.0.0/1", "::/1",
                              "8000::/1", "203.0.113.0/24", "198.18.0.0/15"}}}) {
    SCOPED_TRACE(c.name);
    Plan p;
    Config cfg{.KillSwitch = c.kill_switch};
    cfg.PhysicalEndpoints = {IPAddr::MustParse("198.51.100.7")};
    cfg.Peers = {Exit(), Plain()};
    cfg.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
    cfg.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
    ASSERT_TRUE(p.Apply(cfg).ok());
    // No delete before an add: nothing of the plan stands yet.
    EXPECT_STEPS(p.Take(),
                 {Scrub(),
                  {Get("1.1.1.1")},
                  Cat({Pin("198.51.100.7", {"192.168.50.1"}), Pin("192.0.2.10", {"192.168.50.1"})}),
                  Cat({Tunnel("100.64.0.2/32"), Tunnel("100.64.0.3/32"), kHalves6, kHalves4,
                       Via("203.0.113.0/24", "192.168.50.1"), Hole("198.18.0.0/15")})});
    V routed;
    for (const auto& r : p.engine.routedForTest()) routed.push_back(r.String());
    EXPECT_EQ(routed, c.order);
    EXPECT_EQ(p.table.Keys(), p.Recorded());
    EXPECT_TRUE(p.Warnings().empty());
  }
}

TEST(RoutePlan, IPv6HalvesFailing) {
  for (bool kill_switch : {true, false}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    Plan p;
    p.table.Fail(Net("add", "8000::/1", {"-interface", "utun4"}));
    Config cfg{.KillSwitch = kill_switch};
    cfg.Peers = {Exit()};
    Error err = p.Apply(cfg);
    Cmds cmds = p.Take();
    if (kill_switch) {
      // The IPv4 halves stay, the IPv6 half that went in is taken out again, and IPv6 stays
      // blocked by the kill switch.
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_STEPS(cmds, {Scrub(),
                          {Get("1.1.1.1")},
                          Pin("192.0.2.10", {"192.168.50.1"}),
                          Cat({Tunnel("100.64.0.2/32"), kHalves4, kHalves6}),
                          Dels({"::/1"})});
      V routed;
      for (const auto& r : p.engine.routedForTest()) routed.push_back(r.String());
      EXPECT_EQ(routed, (V{"100.64.0.2/32", "0.0.0.0/1", "128.0.0.0/1"}));
      EXPECT_EQ(p.table.Keys(), p.Recorded());
      auto warn = p.Warnings();
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_THAT(warn[0], HasSubstr("msg=\"wg: IPv6 default route unavailable; continuing with "
                                     "fail-closed IPv4 tunnel\" route=8000::/1 err="));
    } else {
      EXPECT_EQ(err.message(),
                "wgengine: install default route 8000::/1: route [-n add -inet6 -net 8000::/1 "
                "-interface utun4]: exit status 1: route: writing to routing socket: Network is "
                "unreachable");
      // Everything is undone, the pin last.
      EXPECT_TRUE(p.table.Table().empty()) << ::testing::PrintToString(p.table.Table());
      EXPECT_EQ(cmds.back(), Host("delete", "192.0.2.10"));
      EXPECT_TRUE(p.engine.routedForTest().empty());
      EXPECT_TRUE(p.engine.pinnedForTest().empty());
    }
  }
}

TEST(RoutePlan, EachKindFailingUndoesEverythingAndTheNextPlanConverges) {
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
  Config cfg;
  cfg.Peers = {Exit({"100.64.0.2/32", "0.0.0.0/0"}), Plain()};
  cfg.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
  cfg.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
  Plan reference;
  ASSERT_TRUE(reference.Apply(cfg).ok());
  for (const auto& c : cases) {
    for (bool from_nothing : {true, false}) {
      SCOPED_TRACE(StrCat(c.kind, from_nothing ? ", from nothing" : ", after a plan without exit"));
      Plan p;
      if (!from_nothing) {
        Config other;
        other.Peers = {Plain(9, "100.64.0.50/32")};
        ASSERT_TRUE(p.Apply(other).ok());
      }
      p.table.Fail(c.failing);
      Error err = p.Apply(cfg);
      EXPECT_THAT(err.message(), ::testing::StartsWith(StrCat("wgengine: install ", c.kind,
                                                              " route ", c.prefix, ": route [")));
      EXPECT_TRUE(p.engine.routedForTest().empty());
      EXPECT_TRUE(p.engine.pinnedForTest().empty());
      EXPECT_TRUE(p.table.Table().empty()) << ::testing::PrintToString(p.table.Table());
      // The last command takes the pin away, after the routes.
      Cmds cmds = p.Take();
      ASSERT_FALSE(cmds.empty());
      EXPECT_EQ(cmds.back(), Host("delete", "192.0.2.10"));
      // A later apply of the same configuration installs the whole plan again.
      p.table.Heal();
      ASSERT_TRUE(p.Apply(cfg).ok());
      EXPECT_EQ(p.table.Table(), reference.table.Table());
      EXPECT_EQ(p.table.Keys(), p.Recorded());
    }
  }
}

TEST(RoutePlan, ShapesOfTheConfiguration) {
  struct Case {
    const char* name;
    Config cfg;
    Steps want;           // after the scrub and the default-path look-up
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
  // A prefix that a peer claims, that is routed directly and blocked: the block wins; one that a
  // peer claims and that is routed directly: the direct route wins.
  Config overlapping;
  overlapping.Peers = {Exit({"0.0.0.0/0"}),
                       Peer{K(2), {}, {}, ParseAllowedIPs({"10.0.0.0/8", "10.1.0.1/16"}), 5}};
  overlapping.DirectRoutes = ParseAllowedIPs({"10.0.0.0/8", "10.1.0.0/16"});
  overlapping.BlockRoutes = ParseAllowedIPs({"10.0.0.0/8"});
  const Cmds v6_pins_and_halves =
      Cat({Pin("198.51.100.7", {"192.168.50.1"}), Pin("2001:db8::10", {"fe80::1%en0"})});
  const std::vector<Case> cases = {
      {"IPv4-only exit with the IPv6 halves blocked",
       v4_exit_v6_blocked,
       {Pin("192.0.2.10", {"192.168.50.1"}), Cat({kHalves4, Hole("::/1"), Hole("8000::/1")})}},
      {"two default-route peers: the halves, direct and blocked prefixes once",
       two_exits,
       {Cat({Pin("192.0.2.10", {"192.168.50.1"}), Pin("192.0.2.30", {"192.168.50.1"})}),
        Cat({kHalves4, Via("203.0.113.0/24", "192.168.50.1"), Hole("198.18.0.0/15")})}},
      {"no exit: no pin, direct route or blackhole", no_exit, {Tunnel("100.64.0.3/32")}},
      {"host name first: the exit's endpoint is not pinned", host_name_first, {kHalves4}},
      {"duplicates and mapped forms pinned once",
       duplicates,
       {Cat({Pin("192.0.2.10", {"192.168.50.1"}), Pin("198.51.100.7", {"192.168.50.1"})}),
        kHalves4}},
      {"no default path: direct routes skipped, blackholes kept",
       no_path,
       {Pin("192.0.2.10", {"192.168.50.1"}), Cat({kHalves4, Hole("198.18.0.0/15")})},
       {Get("1.1.1.1")}},
      {"dual stack: IPv6 pins along their own paths, IPv6 direct route through the IPv6 gateway",
       dual,
       {{kGet6Default},
        Cat({Pin("2001:db8::7", {"fe80::1%en0"}), v6_pins_and_halves}),
        Cat({kHalves6, kHalves4, Via("2001:db8:1::/48", "fe80::1%en0"),
             Via("203.0.113.0/24", "192.168.50.1")})}},
      {"IPv6 endpoint without a path of its own: through the IPv6 default gateway",
       dual,
       {{kGet6Default},
        Cat({{Get("2001:db8::7"), Host("add", "2001:db8::7", {"fe80::1%en0"})},
             v6_pins_and_halves}),
        Cat({kHalves6, kHalves4, Via("2001:db8:1::/48", "fe80::1%en0"),
             Via("203.0.113.0/24", "192.168.50.1")})},
       {Get("2001:db8::7")}},
      // Never on the IPv4 path's interface, where an off-link IPv6 address is no neighbour.
      {"no IPv6 default route: IPv6 left unpinned and undirected, IPv4 as before",
       dual,
       {{kGet6Default},
        Cat({{Get("2001:db8::7")}, v6_pins_and_halves}),
        Cat({kHalves6, kHalves4, Via("203.0.113.0/24", "192.168.50.1")})},
       {Get("2001:db8::7"), kGet6Default},
       {"msg=\"wg: IPv6 endpoint left unpinned: no IPv6 default gateway\" endpoint=2001:db8::7",
        "msg=\"wg: IPv6 direct route left out: no IPv6 default gateway\" route=2001:db8:1::/48"}},
      {"no path for an IPv6 address at all, and no IPv4 default path",
       dual,
       {{kGet6Default},
        Cat({{Get("2001:db8::7")}, Pin("198.51.100.7", {"192.168.50.1"}), {Get("2001:db8::10")}}),
        Cat({kHalves6, kHalves4})},
       {Get("1.1.1.1"), Get("2001:db8::7"), Get("2001:db8::10"), kGet6Default},
       {"endpoint=2001:db8::7", "endpoint=2001:db8::10", "route=2001:db8:1::/48"}},
      {"one route per prefix: a block over a direct route over a peer's claim",
       overlapping,
       {Pin("192.0.2.10", {"192.168.50.1"}),
        Cat({kHalves4, Hole("10.0.0.0/8"), Via("10.1.0.0/16", "192.168.50.1")})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p;
    for (const auto& get : c.not_in_table) p.table.NotInTable(get);
    Error err = p.Apply(c.cfg);
    EXPECT_TRUE(err.ok()) << err.message();
    Steps want = {Scrub(), {Get("1.1.1.1")}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_STEPS(p.Take(), want);
    EXPECT_EQ(p.table.Keys(), p.Recorded());
    auto warn = p.Warnings();
    ASSERT_EQ(warn.size(), c.warnings.size());
    for (size_t i = 0; i < warn.size(); ++i) EXPECT_THAT(warn[i], HasSubstr(c.warnings[i]));
  }
}

// From one configuration to the next, only what changed is touched: no route that stays is
// deleted or added again, and nothing is looked up through the tunnel's halves.
TEST(RoutePlan, TransitionsTouchOnlyWhatChanged) {
  const Peer a{K(1), {}, {"192.0.2.10:41641"}, ParseAllowedIPs({"100.64.0.2/32"}), 5};
  const Peer b{K(2), {}, {"192.0.2.20:41641"}, ParseAllowedIPs({"100.64.0.3/32"}), 5};
  const Peer c{K(3), {}, {"192.0.2.30:41641"}, ParseAllowedIPs({"100.64.0.4/32"}), 5};
  const Peer d{K(4), {}, {"192.0.2.40:41641"}, ParseAllowedIPs({"100.64.0.5/32"}), 5};
  auto exit_of = [](Peer p) {
    for (const char* x : {"0.0.0.0/0", "::/0"}) p.AllowedIPs.push_back(IPPrefix::MustParse(x));
    return p;
  };
  auto mesh = [&](std::vector<Peer> peers, bool with_exit) {
    Config cfg{.KillSwitch = true};
    cfg.Peers = std::move(peers);
    if (with_exit) {
      cfg.PhysicalEndpoints = {IPAddr::MustParse("198.51.100.7")};
      cfg.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
      cfg.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
    }
    return cfg;
  };
  Config exit_b = mesh({a, exit_of(b), c}, true);
  Config exit_c = mesh({a, b, exit_of(c)}, true);
  Config with_d = mesh({a, exit_of(b), c, d}, true);
  Config without_a = mesh({exit_of(b), c, d}, true);
  Config other_direct = without_a;
  other_direct.DirectRoutes = ParseAllowedIPs({"203.0.114.0/24"});
  const Cmds exit_on_routes =
      Cat({kHalves4, kHalves6, Via("203.0.113.0/24", "192.168.50.1"), Hole("198.18.0.0/15")});
  struct Step {
    const char* name;
    Config cfg;
    Steps want;
  };
  const std::vector<Step> steps = {
      {"no exit",
       mesh({a, b, c}, false),
       {Scrub(),
        {Get("1.1.1.1")},
        Cat({Tunnel("100.64.0.2/32"), Tunnel("100.64.0.3/32"), Tunnel("100.64.0.4/32")})}},
      {"exit on: the path learnt afresh, pins, then halves; the peers' routes stay",
       exit_b,
       {{Get("1.1.1.1")},
        Cat({Pin("198.51.100.7", {"192.168.50.1"}), Pin("192.0.2.20", {"192.168.50.1"})}),
        exit_on_routes}},
      {"another exit: its pin along the path found before the halves, the old pin goes",
       exit_c,
       {{Host("add", "192.0.2.30", {"192.168.50.1"})}, HostDels({"192.0.2.20"})}},
      {"exit off: the halves and extras go, then the pins",
       mesh({a, b, c}, false),
       {Dels({"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "203.0.113.0/24", "198.18.0.0/15"}),
        HostDels({"198.51.100.7", "192.0.2.30"})}},
      {"exit on again",
       exit_b,
       {{Get("1.1.1.1")},
        Cat({Pin("198.51.100.7", {"192.168.50.1"}), Pin("192.0.2.20", {"192.168.50.1"})}),
        exit_on_routes}},
      {"a peer comes", with_d, {Tunnel("100.64.0.5/32")}},
      {"a peer goes", without_a, {Dels({"100.64.0.2/32"})}},
      {"the direct routes change",
       other_direct,
       {Dels({"203.0.113.0/24"}), Via("203.0.114.0/24", "192.168.50.1")}},
  };
  Plan p;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(p.Apply(s.cfg).ok());
    EXPECT_STEPS(p.Take(), s.want);
    EXPECT_EQ(p.table.Keys(), p.Recorded());
  }
  // Taking it all down: the routes, then the pins.
  p.Clear();
  EXPECT_STEPS(p.Take(),
               {Dels({"100.64.0.3/32", "100.64.0.4/32", "100.64.0.5/32", "0.0.0.0/1", "128.0.0.0/1",
                      "::/1", "8000::/1", "203.0.114.0/24", "198.18.0.0/15"}),
                HostDels({"198.51.100.7", "192.0.2.20"})});
  EXPECT_TRUE(p.table.Table().empty());
}

// Without IPv4 halves (an IPv6-only exit) the IPv4 path is asked for again by each plan: when
// the physical network moved, the IPv4 pins and direct routes move with it, each deleted before
// it is added along the new path; the IPv6 halves stay.
TEST(RoutePlan, ChangedPhysicalPathMovesPinsAndDirectRoutes) {
  Plan p;
  Config cfg;
  cfg.Peers = {Exit({"100.64.0.2/32", "::/0"}), Plain()};
  cfg.PhysicalEndpoints = {IPAddr::MustParse("198.51.100.7")};
  cfg.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
  ASSERT_TRUE(p.Apply(cfg).ok());
  p.Take();

  Config more = cfg;
  more.Peers.push_back(Plain(5, "100.64.0.9/32"));
  // The same path: nothing but the new peer.
  ASSERT_TRUE(p.Apply(more).ok());
  EXPECT_STEPS(p.Take(), {{Get("1.1.1.1")}, Tunnel("100.64.0.9/32")});

  p.table.SetPath4("192.168.60.1", "en1");
  ASSERT_TRUE(p.Apply(cfg).ok());
  Cmds cmds = p.Take();
  EXPECT_STEPS(
      cmds, {{Get("1.1.1.1")},
             Cat({HostDels({"198.51.100.7", "192.0.2.10"}), Pin("198.51.100.7", {"192.168.60.1"}),
                  Pin("192.0.2.10", {"192.168.60.1"}), Dels({"100.64.0.9/32"})}),
             Cat({Dels({"203.0.113.0/24"}), Via("203.0.113.0/24", "192.168.60.1")})});
  auto at = [&](const V& cmd) { return std::find(cmds.begin(), cmds.end(), cmd) - cmds.begin(); };
  for (const char* addr : {"198.51.100.7", "192.0.2.10"}) {
    EXPECT_LT(at(Host("delete", addr)), at(Get(addr))) << addr;
  }
  EXPECT_LT(at(Net("delete", "203.0.113.0/24")),
            at(Net("add", "203.0.113.0/24", {"192.168.60.1"})));
  EXPECT_EQ(p.table.Keys(), p.Recorded());
  EXPECT_THAT(p.table.Table(), ::testing::Contains("host 198.51.100.7 192.168.60.1"));
  EXPECT_THAT(p.table.Table(), ::testing::Contains("net ::/1 -interface utun4"));

  // The network moves back while a new peer's route fails: whatever the plan had moved or not
  // yet moved, nothing of it is left.
  p.table.SetPath4("192.168.50.1", "en0");
  p.table.Fail(Net("add", "100.64.0.9/32", {"-interface", "utun4"}));
  Error err = p.Apply(more);
  EXPECT_THAT(err.message(), ::testing::StartsWith("wgengine: install tunnel route 100.64.0.9/32"));
  EXPECT_TRUE(p.table.Table().empty()) << ::testing::PrintToString(p.table.Table());
}

// A route left by an earlier run is in the way of an add: it is deleted and the add runs again;
// a route of the plan that is already in place is never added again.
TEST(RoutePlan, StaleRouteInTheWayIsReplaced) {
  Plan p;
  p.table.Put("net 100.64.0.3/32", "-interface utun9");
  Config cfg;
  cfg.Peers = {Plain()};
  ASSERT_TRUE(p.Apply(cfg).ok());
  EXPECT_STEPS(p.Take(), {Scrub(),
                          {Get("1.1.1.1")},
                          Cat({Tunnel("100.64.0.3/32"), Dels({"100.64.0.3/32", "100.64.0.3/32"}),
                               Tunnel("100.64.0.3/32")})});
  EXPECT_EQ(p.table.Table(), std::set<std::string>{"net 100.64.0.3/32 -interface utun4"});
}

// Independent commands of a step run at the same time, never more than the bound; the steps
// that depend on each other do not overlap: pins end before the halves start, and on the way
// out the halves end before the pins go.
TEST(RoutePlan, StepsRunConcurrentlyWithinTheBoundAndInOrder) {
  auto is_tunnel_add = [](const V& a) {
    return a.size() > 2 && a[2] == "add" && a.back() == "utun4" &&
           a[a.size() - 3].starts_with("100.64.");
  };
  Plan p;
  Config cfg;
  for (int i = 0; i < 20; ++i) {
    cfg.Peers.push_back(Plain(static_cast<uint8_t>(10 + i), StrCat("100.64.1.", i, "/32")));
  }
  p.table.Gate(is_tunnel_add, kRouteCommandsInFlight, /*probe_over=*/true);
  ASSERT_TRUE(p.Apply(cfg).ok());
  EXPECT_FALSE(p.table.GateTimedOut())
      << "the adds never had " << kRouteCommandsInFlight << " under way at once";
  EXPECT_EQ(p.table.MaxInGate(), kRouteCommandsInFlight);
  EXPECT_EQ(p.table.Keys(), p.Recorded());
  EXPECT_EQ(p.engine.routedForTest().size(), 20u);

  // The exit comes: both pins have to be under way together before either ends.
  auto is_host_add = [](const V& a) { return a.size() > 2 && a[2] == "add" && a[3] == "-host"; };
  p.table.Gate(is_host_add, 2);
  Config exit = cfg;
  exit.Peers.push_back(Exit({"0.0.0.0/0", "::/0"}));
  exit.PhysicalEndpoints = {IPAddr::MustParse("198.51.100.7")};
  size_t before = p.table.Calls().size();
  ASSERT_TRUE(p.Apply(exit).ok());
  EXPECT_FALSE(p.table.GateTimedOut());
  auto is_half = [&](const V& a) {
    for (bool v6 : {false, true}) {
      for (const auto& h : defaultRouteHalves(v6)) {
        if (std::find(a.begin(), a.end(), h.String()) != a.end() && a[2] != "get") return true;
      }
    }
    return false;
  };
  auto is_host = [](const V& a) { return std::find(a.begin(), a.end(), "-host") != a.end(); };
  auto expect_before = [&](auto first, auto then, const char* what) {
    uint64_t last_end = 0, first_start = UINT64_MAX;
    size_t n_first = 0, n_then = 0;
    const auto calls = p.table.Calls();
    for (size_t i = before; i < calls.size(); ++i) {
      const auto& call = calls[i];
      if (first(call.argv)) last_end = std::max(last_end, call.end), ++n_first;
      if (then(call.argv)) first_start = std::min(first_start, call.start), ++n_then;
    }
    EXPECT_GT(n_first, 0u) << what;
    EXPECT_GT(n_then, 0u) << what;
    EXPECT_LT(last_end, first_start) << what;
  };
  expect_before(is_host, is_half, "pins before halves");
  p.table.Take();

  // Taking it all down: the four halves under way together, then the pins.
  auto is_half_delete = [&](const V& a) { return a[2] == "delete" && is_half(a); };
  p.table.Gate(is_half_delete, 4);
  before = p.table.Calls().size();
  p.Clear();
  EXPECT_FALSE(p.table.GateTimedOut());
  const auto calls = p.table.Calls();
  std::vector<TableRunner::Call> down(calls.begin() + static_cast<long>(before), calls.end());
  uint64_t halves_end = 0, pins_start = UINT64_MAX;
  for (const auto& call : down) {
    if (is_half(call.argv)) halves_end = std::max(halves_end, call.end);
    if (is_host(call.argv)) pins_start = std::min(pins_start, call.start);
  }
  EXPECT_LT(halves_end, pins_start) << "halves gone before the pins";
  EXPECT_EQ(down.size(), 20u + 4 + 2);
  EXPECT_TRUE(p.table.Table().empty());
}

// A pin or direct route left out for want of an IPv6 gateway is warned about once, not at every
// reconfiguration, and again only after it had a path in between.
TEST(RoutePlan, MissingIPv6GatewayWarnsOnce) {
  Plan p;
  p.table.SetNoV6Default(true);
  p.table.NotInTable(Get("2001:db8::7"));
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

  // A new plan (a blocked prefix comes) looks the default route up again, and what was warned
  // about stays quiet.
  Config blocked = cfg;
  blocked.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
  ASSERT_TRUE(p.Apply(blocked).ok());
  EXPECT_THAT(p.Take(), ::testing::Contains(kGet6Default));
  EXPECT_EQ(p.Warnings().size(), 2u);

  // The IPv6 default route comes back: pinned and routed; when it goes again, the pin and the
  // route go and a new warning comes for each.
  p.table.SetNoV6Default(false);
  ASSERT_TRUE(p.Apply(cfg).ok());
  Cmds cmds = p.Take();
  EXPECT_THAT(cmds, ::testing::Contains(Host("add", "2001:db8::7", {"fe80::1%en0"})));
  EXPECT_THAT(cmds, ::testing::Contains(Net("add", "2001:db8:1::/48", {"fe80::1%en0"})));
  EXPECT_EQ(p.Warnings().size(), 2u);
  p.table.SetNoV6Default(true);
  ASSERT_TRUE(p.Apply(blocked).ok());
  EXPECT_EQ(p.Warnings().size(), 4u);
  EXPECT_EQ(p.table.Keys(), p.Recorded());
  EXPECT_THAT(p.table.Keys(), ::testing::Not(::testing::Contains("host 2001:db8::7")));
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
  // the plan, without a look-up, and then the old ones go in the form they were added.
  Config moved = cfg;
  moved.Peers[0].Endpoints = {"192.0.2.99:41641"};
  moved.PhysicalEndpoints = {};
  ASSERT_TRUE(p.Apply(moved).ok());
  EXPECT_STEPS(p.Take(), {{Host("add", "192.0.2.99", {"192.168.50.1"})},
                          HostDels({"198.51.100.7", "192.0.2.10"})});
  EXPECT_EQ(p.engine.pinnedForTest(), std::vector<IPAddr>{IPAddr::MustParse("192.0.2.99")});

  // A failing refreshed pin is logged and left out.
  Config again = moved;
  again.Peers[0].Endpoints = {"[2001:db8::5]:41641"};
  p.table.Fail(Host("add", "2001:db8::5", {"fe80::1%en0"}));
  ASSERT_TRUE(p.Apply(again).ok());
  EXPECT_STEPS(
      p.Take(),
      {{kGet6Default}, {Host("add", "2001:db8::5", {"fe80::1%en0"})}, HostDels({"192.0.2.99"})});
  EXPECT_TRUE(p.engine.pinnedForTest().empty());
  auto warn = p.Warnings();
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("msg=\"wg: cannot pin refreshed physical endpoint\" "
                                 "endpoint=2001:db8::5 err="));

  // No exit any more and nothing pinned: the exit's routes go, the other peer's stays.
  Config plain;
  plain.Peers = {Plain()};
  ASSERT_TRUE(p.Apply(plain).ok());
  EXPECT_STEPS(p.Take(), {Dels({"100.64.0.2/32", "0.0.0.0/1", "128.0.0.0/1"})});
  EXPECT_EQ(p.table.Table(), std::set<std::string>{"net 100.64.0.3/32 -interface utun4"});
}

TEST(RoutePlan, ScrubRunsOncePerEngineNotAfterARename) {
  Plan p;
  Config cfg;
  cfg.Peers = {Plain()};
  ASSERT_TRUE(p.Apply(cfg).ok());
  EXPECT_EQ(p.Take(), Cat({Scrub(), {Get("1.1.1.1")}, Tunnel("100.64.0.3/32")}));
  p.Clear();
  p.engine.setInterfaceForTest("utun5");
  ASSERT_TRUE(p.Apply(cfg).ok());
  EXPECT_EQ(p.Take(), (Cmds{Net("delete", "100.64.0.3/32"), Get("1.1.1.1"),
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

TEST(RoutePlan, PinNeverGoesThroughTunnel) {
  Plan p;
  // The routing table already sends the endpoint into the tunnel (say, through stale halves).
  p.table.Answer(Get("192.0.2.10"), PathAnswer("192.0.2.10", "link#12", "utun4"));
  Config cfg;
  cfg.Peers = {Exit({"0.0.0.0/0", "::/0"})};
  ASSERT_TRUE(p.Apply(cfg).ok());
  Cmds cmds = p.Take();
  EXPECT_THAT(cmds, ::testing::Contains(Host("add", "192.0.2.10", {"192.168.50.1"})))
      << "the pin follows the physical default path, not the tunnel";
  EXPECT_THAT(p.table.Table(), ::testing::Contains("host 192.0.2.10 192.168.50.1"));

  // A refreshed IPv6 pin goes through the IPv6 default route, asked for by name, never the
  // endpoint's own look-up nor the IPv4 path's interface.
  Config moved = cfg;
  moved.Peers[0].Endpoints = {"[2001:db8::5]:41641"};
  ASSERT_TRUE(p.Apply(moved).ok());
  EXPECT_STEPS(
      p.Take(),
      {{kGet6Default}, {Host("add", "2001:db8::5", {"fe80::1%en0"})}, HostDels({"192.0.2.10"})});

  // A new exit while the halves stand: its pin follows the path found before them, without a
  // look-up of its own.
  Config other = moved;
  other.Peers.push_back(Peer{K(7), {}, {"192.0.2.77:1"}, ParseAllowedIPs({"0.0.0.0/0"}), 5});
  other.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
  ASSERT_TRUE(p.Apply(other).ok());
  cmds = p.Take();
  EXPECT_THAT(cmds, ::testing::Contains(Host("add", "192.0.2.77", {"192.168.50.1"})));
  EXPECT_THAT(cmds, ::testing::Not(::testing::Contains(Get("192.0.2.77"))));
  EXPECT_THAT(cmds, ::testing::Not(::testing::Contains(Get("1.1.1.1"))));
}

TEST(RoutePlan, PinRemovedInTheFormAdded) {
  Plan p;
  p.table.Answer(Get("192.0.2.10"), PathAnswer("192.0.2.10", "link#5", "en0"));
  Config cfg;
  cfg.Peers = {Exit({"0.0.0.0/0"})};
  cfg.PhysicalEndpoints = {IPAddr::MustParse("2001:db8::7")};
  ASSERT_TRUE(p.Apply(cfg).ok());
  Cmds added = p.Take();
  EXPECT_THAT(added, ::testing::Contains(Host("add", "192.0.2.10", {"-interface", "en0"})));
  EXPECT_THAT(added, ::testing::Contains(Host("add", "2001:db8::7", {"fe80::1%en0"})));
  p.Clear();
  EXPECT_STEPS(p.Take(),
               {Dels({"0.0.0.0/1", "128.0.0.0/1"}), HostDels({"2001:db8::7", "192.0.2.10"})});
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

// Whatever the map holds, the plan never crashes and never issues a command a Mac would refuse,
// and its record matches the table.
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
  EXPECT_GT(cmds.size(), 15u);
  for (const auto& cmd : cmds) {
    ASSERT_EQ(cmd[0], "/sbin/route");
    EXPECT_EQ(macos::CheckRoute(V(cmd.begin() + 1, cmd.end())), "")
        << ::testing::PrintToString(cmd);
  }
  EXPECT_EQ(p.table.Keys(), p.Recorded());
  p.Clear();
  EXPECT_TRUE(p.table.Table().empty());
}

}  // namespace
}  // namespace qv::wgengine
