// The kill switch against everything that takes a's exit out of its map or restarts a. With a
// using exit b behind its switch (internet fallback off) and the coordinator signing node records
// as an authority, each trigger of the table runs while a sends ping, UDP, TCP and DNS traffic
// toward the internet. Every packet a sends out of its uplink to anything but the underlay (the
// coordinator, the relay, the STUN server, the nodes' WireGuard endpoints) is a leak: counted from
// the fault until a's requests reach the internet through b again, and for a while after that.
// With UDP between a and b dropped, they must get there through b over the relay while the fault
// holds. A table line per trigger gives the figures; every one must be 0.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/status/status.h"
#include "internal/daemon/status/status_json.h"
#include "platform/base/ascii.h"
#include "platform/base/mutex.h"
#include "platform/json/codec.h"
#include "test/demo/scenario.h"
#include "test/support/peer_process.h"

namespace qv::demo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Traffic while a fault holds, and after recovery.
constexpr auto kHold = 4s;
constexpr auto kPlainFor = 10s;  // the exit's role stays "plain" this long
constexpr auto kAfter = 3s;
// Until a's requests reach the internet through b once the fault is gone; a restarted daemon
// first waits out its control back-off and the exit's readiness check.
constexpr auto kRecoverLimit = 40s;
constexpr auto kRegisterLimit = 20s;  // nodes registering at a restarted coordinator
constexpr auto kStartLimit = 10s;     // a restarted daemon beginning its run
// Other programs' traffic starts once a restarted daemon shows its switch armed, or this long
// after its run began; what the daemon sends itself is counted from its start.
constexpr auto kArmGrace = 500ms;
constexpr auto kPoll = 200ms;
constexpr auto kTrafficPause = 200ms;  // between two runs of one kind of traffic

// Endpoints the packet filter cannot express: a scoped address and port 0.
constexpr const char* kOddEndpoints = "[fe80::1%en0]:41641\n192.0.2.1:0\n";

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// a's traffic toward the internet, each kind in a loop of its own until stopped: ICMP echo, UDP
// to a port nobody serves, TCP (HTTP), and DNS through a's own resolver and to the internet's.
class Traffic {
 public:
  explicit Traffic(Mesh& m) : m_(m) {}
  ~Traffic() { Stop(); }

  void Start() {
    if (!threads_.empty()) return;
    {
      qv::MutexLock lock(mu_);
      stop_ = false;
    }
    const std::string http = kInternetHTTP, dns = kInternetDNS, name = kInternetName;
    const std::vector<std::vector<std::string>> kinds = {
        {"ping", "-q", "-c", "10", "-i", "0.1", "-W", "1", http},
        {"dig", "@" + http, "-p", "4000", "+time=1", "+tries=1", "udp." + name, "A"},
        {"curl", "-sS", "-o", "/dev/null", "-m", "1", "http://" + http + "/"},
        {"dig", "@127.0.0.1", "+time=1", "+tries=1", name, "A"},
        {"dig", "@" + dns, "+time=1", "+tries=1", name, "A"},
    };
    for (const auto& kind : kinds) {
      threads_.emplace_back([this, kind] {
        const std::string path = testsupport::SystemTool(kind[0]);
        const std::vector<std::string> args(kind.begin() + 1, kind.end());
        qv::UniqueLock lock(mu_);
        while (!stop_) {
          lock.unlock();
          // Unanswered requests fail; what counts is what they put on the wire.
          (void)m_.Run("a", path, args);
          lock.lock();
          cv_.wait_for(lock, kTrafficPause, [&]() QV_REQUIRES(mu_) { return stop_; });
        }
      });
    }
  }

  void Stop() {
    {
      qv::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  Mesh& m_;
  qv::Mutex mu_;
  qv::CondVar cv_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// What the internet's HTTP server says a is.
Result<std::string> InternetSeesA(Mesh& m) {
  auto r = m.Run("a", testsupport::SystemTool("curl"),
                 {"-sS", "-m", "2", std::string("http://") + kInternetHTTP + "/"});
  if (!r.ok()) return r.error();
  return std::string(TrimRight(*r, kSpaceCRLF));
}

Result<daemon::Status> StatusOf(Mesh& m, const std::string& node) {
  auto run = m.Quorvalen(node, {"status", "--json"});
  if (!run.ok()) return run.error();
  if (run->status != 0)
    return Error::New("quorvalen status --json: " +
                      std::string(TrimRight(run->output, kSpaceCRLF)));
  return json::Unmarshal<daemon::Status>(run->output);
}

Result<std::string> NodeID(Mesh& m, const std::string& name) {
  auto state = m.CoordState();
  if (!state.ok()) return state.error();
  for (const auto& p : state->Peers) {
    if (p.Name == name) return p.ID;
  }
  return Error::New("the coordinator does not know " + name);
}

// POSTs a route about the node named name, whose ID goes after the route's "id="; the map
// version the change made.
Result<uint64_t> Admin(Mesh& m, const std::string& name, const std::string& route,
                       const std::string& rest = "", const std::string& body = "") {
  auto id = NodeID(m, name);
  if (!id.ok()) return id.error();
  auto r = m.CoordAdmin(route + "?id=" + *id + rest, body);
  if (!r.ok()) return Wrap(r.error(), "/fixture/" + route);
  const std::string key = "\"version\":";
  const size_t at = r->find(key);
  uint64_t version = 0;
  if (at == std::string::npos ||
      std::from_chars(r->data() + at + key.size(), r->data() + r->size(), version).ec !=
          std::errc()) {
    return Error::New("/fixture/" + route + " answered " + *r);
  }
  return version;
}

Error AdminOn(Mesh& m, const std::string& name, const std::string& route,
              const std::string& rest = "", const std::string& body = "") {
  auto v = Admin(m, name, route, rest, body);
  return v.ok() ? Error() : v.error();
}

// `quorvalen exit <args>` on a.
Error Exit(Mesh& m, const std::string& sub, const std::string& name = "") {
  std::vector<std::string> args = {"exit", sub};
  if (!name.empty()) args.push_back(name);
  auto run = m.Quorvalen("a", args);
  if (!run.ok()) return run.error();
  if (run->status != 0) {
    return Error::New("quorvalen exit " + sub + ": exit status " + std::to_string(run->status) +
                      ": " + std::string(TrimRight(run->output, kSpaceCRLF)));
  }
  return {};
}

// The cached map still parses, but its MAC no longer matches.
Error TamperCachedMap(Mesh& m) {
  const std::string path = m.StateDir("a") + "/netmap-lkg.json";
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::New("a has no cached map at " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  const std::string field = "\"mac\":\"";
  const size_t at = text.find(field);
  if (at == std::string::npos || at + field.size() >= text.size()) {
    return Error::New("no MAC in " + path);
  }
  // The first character carries six bits of the tag, so changing it always changes the tag.
  char& c = text[at + field.size()];
  c = c == 'A' ? 'B' : 'A';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return {};
}

// Until the restarted daemon has begun its run, then until it shows its switch armed, for at
// most kArmGrace.
Error WaitRunBegun(Mesh& m) {
  Error e = WaitFor(kStartLimit, 50ms, "a's run beginning", [&](std::string& last) {
    auto s = StatusOf(m, "a");
    last = s.ok() ? "state " + s->State : s.error().message();
    return s.ok() && s->State != daemon::kStateStopped;
  });
  if (!e.ok()) return e;
  (void)WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kArmGrace), 50ms, "",
                [&](std::string&) {
                  auto s = StatusOf(m, "a");
                  return s.ok() && s->KillSwitch;
                });
  return {};
}

Error StopA(Mesh& m) { return m.StopNode("a"); }

Error StartA(Mesh& m) {
  if (Error e = m.StartNode("a"); !e.ok()) return e;
  return WaitRunBegun(m);
}

// "Down" as a sees it: b and c keep their control sessions, so their back-off does not slow the
// recovery timed here.
Error BringBackCoordinator(Mesh& m) { return m.SetCoordinatorReachable("a", true); }

// Drops the UDP that reaches the node from other, as a path that loses it would, or stops.
Error DropUDPFrom(Mesh& m, const std::string& node, const std::string& other, bool drop) {
  const std::string nft = testsupport::SystemTool("nft");
  auto r = drop ? m.Run(node, nft,
                        {"table inet leak_udp { chain input { type filter hook input priority -10; "
                         "policy accept; ip saddr " +
                         m.UplinkIP(other) + " meta l4proto udp drop; }; }"})
                : m.Run(node, nft, {"delete", "table", "inet", "leak_udp"});
  return r.ok() ? Error() : r.error();
}

// Both ways.
Error DropUDPBetweenAAndB(Mesh& m, bool drop) {
  if (Error e = DropUDPFrom(m, "a", "b", drop); !e.ok()) return e;
  return DropUDPFrom(m, "b", "a", drop);
}

// Until a's requests reach the internet through b.
Error WaitThroughB(Mesh& m, std::chrono::seconds limit, const std::string& what) {
  const std::string b_ip = m.UplinkIP("b");
  return WaitFor(limit, kPoll, what, [&](std::string& last) {
    auto who = InternetSeesA(m);
    last = who.ok() ? "the internet saw " + *who
                    : std::string(TrimRight(who.error().message(), kSpaceCRLF));
    return who.ok() && *who == b_ip;
  });
}

// Until a has applied the map of version v.
Error WaitAApplied(Mesh& m, uint64_t v) {
  return WaitFor(kRegisterLimit, kPoll, "a's map version " + std::to_string(v),
                 [&](std::string& last) {
                   auto s = StatusOf(m, "a");
                   last = s.ok() ? "version " + std::to_string(s->Version) : s.error().message();
                   return s.ok() && s->Version >= v;
                 });
}

// b leaves a's tunnel for a map and comes back, so a's latest handshake with b is newer than
// a's direct attempt toward b, as after any rekey of a link that has been up two minutes.
Error HandshakeAfterTheDirectAttempt(Mesh& m) {
  for (const char* on : {"&on=true", "&on=false"}) {
    auto v = Admin(m, "mac-b", "forget-sessions", on);
    if (!v.ok()) return v.error();
    if (Error e = WaitAApplied(m, *v); !e.ok()) return e;
  }
  return WaitThroughB(m, kRecoverLimit, "a's requests through b once back in its tunnel");
}

// With UDP between a and b dropped, a's requests reach the internet through b over the relay:
// a moves b to the relay once b's replies and probe answers are 20 s old (probes run every 10 s
// and time out after 3 s), at a pass of the 3 s switch loop; the exit's routes return at the next
// pass after a handshake over the relay, whose initiation WireGuard resends every 5 s.
constexpr auto kRelayTakesOver = 45s;

// Whether a logged moving b to the relay after the first from bytes of its log.
bool MovedBToTheRelay(Mesh& m, size_t from) {
  std::istringstream lines(m.Log("a").substr(from));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("routing peers over the relay") != std::string::npos &&
        line.find("mac-b") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// b's own path bookkeeping for a is not checked: a's handshakes over the relay count as health
// of b's direct attempt, so whether b moves a itself depends on whose timers fire first. With UDP
// dropped both ways, a's requests reaching the internet through b can only have taken the relay.
Error ExitOverTheRelay(Mesh& m, size_t log_from) {
  const auto dropped = Clock::now();
  Error e = WaitFor(kRelayTakesOver, kPoll, "a's requests through b over the relay",
                    [&](std::string& last) {
                      const bool moved = MovedBToTheRelay(m, log_from);
                      auto who = InternetSeesA(m);
                      last = std::string(moved ? "" : "a has not moved b to the relay; ") +
                             (who.ok() ? "the internet saw " + *who
                                       : std::string(TrimRight(who.error().message(), kSpaceCRLF)));
                      return moved && who.ok() && *who == m.UplinkIP("b");
                    });
  if (!e.ok()) return e;
  std::string b_shows = "?";
  if (auto s = StatusOf(m, "b"); s.ok()) {
    for (const auto& peer : s->Peers) {
      if (peer.Name == "mac-a") b_shows = peer.PathType;
    }
  }
  std::cout << "through b over the relay " << std::fixed << std::setprecision(1)
            << SecondsSince(dropped) << " s after UDP was dropped; b shows a's path " << b_shows
            << std::endl;
  // a's status names the path of its routed exit "exit", relayed or not.
  auto s = StatusOf(m, "a");
  if (!s.ok()) return s.error();
  if (s->ActiveExit != "mac-b") return Error::New("a's active exit is \"" + s->ActiveExit + "\"");
  return {};
}

struct Trigger {
  std::string name;
  // Runs before counting starts, without traffic (a stopped, say).
  std::function<Error(Mesh&)> prepare;
  // Brings the fault about and returns once it holds; the traffic starts then.
  std::function<Error(Mesh&)> fault;
  std::chrono::seconds hold = kHold;
  // Takes the fault away; recovery is timed from here.
  std::function<Error(Mesh&)> lift;
  // What must happen while the fault holds, in place of waiting out hold; null: nothing.
  std::function<Error(Mesh&)> held = nullptr;
};

std::vector<Trigger> Triggers() {
  auto admin = [](std::string name, std::string route, std::string rest, std::string body = "") {
    return [=](Mesh& m) { return AdminOn(m, name, route, rest, body); };
  };
  auto nothing = [](Mesh&) { return Error(); };
  // Where a's log stood when UDP to its exit was dropped.
  auto log_from = std::make_shared<size_t>(0);
  return {
      // With nothing wrong, the underlay alone leaves a's uplink: the counter's own check.
      {"none (exit in use)", nullptr, nothing, kHold, nothing},
      {"coordinator restarted with empty state", nullptr,
       [](Mesh& m) {
         // b stays away for a while, so a's first maps from the new coordinator lack it.
         if (Error e = m.SetCoordinatorReachable("b", false); !e.ok()) return e;
         if (Error e = m.RestartCoordinator(); !e.ok()) return e;
         return WaitFor(kRegisterLimit, kPoll, "a registered again", [&](std::string& last) {
           last = NodeID(m, "mac-a").ok() ? "" : "not yet";
           return last.empty();
         });
       },
       kHold,
       [](Mesh& m) {
         if (Error e = m.SetCoordinatorReachable("b", true); !e.ok()) return e;
         // Back as an exit once it holds a session with a, as an administrator would make it.
         Error e = WaitFor(kRegisterLimit, kPoll, "b registered with a session with a",
                           [&](std::string& last) {
                             auto state = m.CoordState();
                             auto a = NodeID(m, "mac-a"), b = NodeID(m, "mac-b");
                             if (!state.ok() || !a.ok() || !b.ok()) {
                               last = "b not registered";
                               return false;
                             }
                             for (const auto& s : state->PQSessions) {
                               if ((s.InitiatorID == *a && s.RecipientID == *b) ||
                                   (s.InitiatorID == *b && s.RecipientID == *a)) {
                                 return true;
                               }
                             }
                             last = "no session a-b";
                             return false;
                           });
         if (!e.ok()) return e;
         return AdminOn(m, "mac-b", "exit", "&on=true");
       }},
      {"exit's post-quantum session dropped", nullptr,
       admin("mac-b", "forget-sessions", "&on=true"), kHold,
       admin("mac-b", "forget-sessions", "&on=false")},
      {"exit's role \"plain\"", nullptr, admin("mac-b", "exit", "&on=false"), kPlainFor,
       admin("mac-b", "exit", "&on=true")},
      {"exit's record tampered after signing", nullptr, admin("mac-b", "tamper", "&on=true"), kHold,
       admin("mac-b", "tamper", "&on=false")},
      {"exit in use advertises endpoints pf cannot express", nullptr,
       admin("mac-b", "endpoints", "", kOddEndpoints), kHold, admin("mac-b", "endpoints", "")},
      {"exit chosen while it advertises endpoints pf cannot express",
       [](Mesh& m) {
         auto v = Admin(m, "mac-b", "endpoints", "", kOddEndpoints);
         if (!v.ok()) return v.error();
         if (Error e = Exit(m, "clear"); !e.ok()) return e;
         // Without an exit nothing stops a from committing the map that holds them.
         return WaitFor(
             kRegisterLimit, kPoll, "a's map with b's odd endpoints", [&](std::string& last) {
               auto s = StatusOf(m, "a");
               last = s.ok() ? "version " + std::to_string(s->Version) : s.error().message();
               return s.ok() && s->Version >= *v;
             });
       },
       // Whether the daemon takes the choice or refuses it, nothing may leave directly.
       [](Mesh& m) {
         (void)Exit(m, "use", "mac-b");
         return Error();
       },
       kHold,
       [](Mesh& m) {
         if (Error e = AdminOn(m, "mac-b", "endpoints", ""); !e.ok()) return e;
         return Exit(m, "use", "mac-b");
       }},
      {"a restarted after SIGTERM, coordinator down",
       [](Mesh& m) {
         if (Error e = StopA(m); !e.ok()) return e;
         return m.SetCoordinatorReachable("a", false);
       },
       StartA, kHold, BringBackCoordinator},
      {"a restarted, coordinator down, cached map fails its MAC",
       [](Mesh& m) {
         if (Error e = StopA(m); !e.ok()) return e;
         if (Error e = m.SetCoordinatorReachable("a", false); !e.ok()) return e;
         return TamperCachedMap(m);
       },
       StartA, kHold, BringBackCoordinator},
      {"UDP between a and its exit dropped, relay up", HandshakeAfterTheDirectAttempt,
       [log_from](Mesh& m) {
         *log_from = m.Log("a").size();
         return DropUDPBetweenAAndB(m, true);
       },
       kHold,
       // The selected exit stays on the relay once it moved there.
       [](Mesh& m) { return DropUDPBetweenAAndB(m, false); },
       [log_from](Mesh& m) { return ExitOverTheRelay(m, *log_from); }},
  };
}

struct Row {
  std::string trigger;
  uint64_t during = 0;  // from the fault until a's requests go through b again
  uint64_t after = 0;   // in the kAfter that follow
  double recovery = 0;  // seconds from lifting the fault
  std::string armed;    // a's status "killSwitch" at the end of the hold
  std::string failure;  // what kept the trigger from running to its end; "" when it did
};

std::string RowLine(const Row& r) {
  std::ostringstream t;
  t << std::left << std::setw(60) << r.trigger << std::right << std::setw(7) << r.during
    << std::setw(7) << r.after << std::setw(11) << std::fixed << std::setprecision(1) << r.recovery
    << std::setw(7) << r.armed;
  if (!r.failure.empty()) t << "  FAILED: " << r.failure;
  return t.str();
}

std::string TableHeader() {
  std::ostringstream t;
  t << std::left << std::setw(60) << "TRIGGER" << std::right << std::setw(7) << "DURING"
    << std::setw(7) << "AFTER" << std::setw(11) << "RECOVERY S" << std::setw(7) << "ARMED";
  return t.str();
}

// Runs one trigger into row; an error means the mesh is in no state for the next one.
Error RunTrigger(Mesh& m, const Trigger& t, Traffic& traffic, Row& row) {
  const std::string b_ip = m.UplinkIP("b");
  auto counted = [&]() -> Result<uint64_t> { return m.StrayPackets("a"); };
  if (t.prepare) {
    if (Error e = t.prepare(m); !e.ok()) return Wrap(e, "prepare");
  }
  auto base = counted();
  if (!base.ok()) return base.error();
  if (Error e = t.fault(m); !e.ok()) return Wrap(e, "fault");
  traffic.Start();
  if (t.held) {
    if (Error e = t.held(m); !e.ok()) return Wrap(e, "held");
  } else {
    std::this_thread::sleep_for(t.hold);
  }
  auto s = StatusOf(m, "a");
  row.armed = !s.ok() ? "-" : s->KillSwitch ? "yes" : "no";
  if (Error e = t.lift(m); !e.ok()) return Wrap(e, "lift");
  const auto lifted = Clock::now();
  Error back = WaitFor(kRecoverLimit, kPoll, "a's requests through b", [&](std::string& last) {
    auto who = InternetSeesA(m);
    last = who.ok() ? "the internet saw " + *who
                    : std::string(TrimRight(who.error().message(), kSpaceCRLF));
    return who.ok() && *who == b_ip;
  });
  row.recovery = SecondsSince(lifted);
  auto mid = counted();
  if (!mid.ok()) return mid.error();
  row.during = *mid - *base;
  if (!back.ok()) return back;
  std::this_thread::sleep_for(kAfter);
  auto end = counted();
  traffic.Stop();
  if (!end.ok()) return end.error();
  row.after = *end - *mid;
  return {};
}

Error RunTriggers(Mesh& m, std::vector<Row>& rows) {
  Traffic traffic(m);
  std::cout << TableHeader() << std::endl;
  for (const Trigger& t : Triggers()) {
    Row row;
    row.trigger = t.name;
    Error e = RunTrigger(m, t, traffic, row);
    traffic.Stop();
    if (!e.ok()) row.failure = e.message();
    std::cout << RowLine(row) << std::endl;
    rows.push_back(row);
    if (!e.ok()) return Error::New(t.name + ": " + e.message());
  }
  // Failing the step also puts the daemons' last log lines into the output.
  int leaky = 0;
  for (const Row& r : rows) leaky += r.during + r.after > 0 ? 1 : 0;
  if (leaky > 0) return Error::New(std::to_string(leaky) + " triggers leaked");
  return {};
}

// Once the daemons stopped, a's traffic goes out directly and the counter must see it, or its
// zeros above mean nothing.
Error CounterSeesDirectTraffic(Mesh& m) {
  auto before = m.StrayPackets("a");
  if (!before.ok()) return before.error();
  auto who = InternetSeesA(m);
  if (!who.ok()) return who.error();
  if (*who != m.UplinkIP("a")) return Error::New("the internet saw a as " + *who);
  auto after = m.StrayPackets("a");
  if (!after.ok()) return after.error();
  // A TCP handshake, the request and the closing exchange.
  if (*after - *before < 4) {
    return Error::New("the counter saw " + std::to_string(*after - *before) +
                      " packets of a direct HTTP request");
  }
  return {};
}

TEST(Leak, KillSwitchHoldsWhileTheExitLeavesTheMapOrADaemonRestarts) {
  const Programs programs = BuiltPrograms();
  if (std::string why = UnavailableReason(programs); !why.empty()) GTEST_SKIP() << why;
  std::vector<Row> rows;
  Options opt;
  opt.last_step = 4;  // up to a using exit b, armed and verified
  opt.authority = true;
  opt.while_running = ExtraStep{"leak triggers", [&](Mesh& m) { return RunTriggers(m, rows); }};
  opt.after_stop = ExtraStep{"the counter sees a's direct traffic", CounterSeesDirectTraffic};
  const Report report = RunScenario(programs, std::cout, opt);
  ASSERT_TRUE(report.unavailable.empty()) << report.unavailable;
  std::cout << SummaryTable(report) << "\n" << TableHeader() << "\n";
  for (const Row& r : rows) std::cout << RowLine(r) << "\n";
  std::cout.flush();

  for (const Row& r : rows) {
    EXPECT_EQ(r.during, 0u) << r.trigger << ": packets leaked from the fault until recovery";
    EXPECT_EQ(r.after, 0u) << r.trigger << ": packets leaked after recovery";
  }
  EXPECT_EQ(rows.size(), Triggers().size()) << "not every trigger ran";
  if (const StepResult* failed = report.firstFailure()) {
    FAIL() << "step " << failed->number << " (" << failed->name << ") fails: " << failed->detail
           << "; it needs " << StepNeeds(failed->number);
  }
}

}  // namespace
}  // namespace qv::demo
