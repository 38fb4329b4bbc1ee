/*
 * Runs a three-node mesh scenario inside Linux network namespaces. A wan namespace bridges nodes
 * a, b and c and hosts the relay, the coordinator, a STUN/TURN server, and a small internet made
 * of one HTTP server and one DNS responder. Scenario::Run executes numbered steps in order, and
 * each step relies on state the earlier ones left: Setup builds the namespaces before StartMesh
 * spawns daemons, and StartMesh makes b an exit before UseExit. The run stops at the first
 * failure. The Mesh overrides let extra test steps drive nodes, through the quorvalen client and
 * the coordinator's fixture routes, while the mesh runs. RunScenario checks prerequisites, runs a
 * Scenario whose destructor tears everything down, and times the whole run.
 */
#include "test/demo/scenario.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/daemon/localapi_client.h"
#include "internal/daemon/status/status.h"
#include "internal/daemon/status/status_json.h"
#include "internal/dns/message.h"
#include "internal/magicsock/coturn_testing.h"
#include "internal/types/records.h"
#include "platform/base/ascii.h"
#include "platform/base/context.h"
#include "platform/base/encoding.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/http/server.h"
#include "platform/json/codec.h"
#include "platform/net/ip.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "platform/pq/ml_dsa.h"
#include "platform/proc/command.h"
#include "test/support/child.h"
#include "test/support/netns.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::demo {

// Polls cond every `every` until it returns true or limit passes, with no stop context. cond
// writes its latest observation into `last`, and that text becomes the tail of the timeout error.
// The seconds in the message use integer division, so a 1500 ms limit reads "1 s".
Error WaitFor(std::chrono::milliseconds limit, std::chrono::milliseconds every,
              const std::string& what, const std::function<bool(std::string& last)>& cond) {
  // The deadline is checked only after a failed cond, so cond always runs at least once, even with
  // a zero limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  for (;;) {
    if (cond(last)) return {};
    if (std::chrono::steady_clock::now() > end) {
      return Error::New(what + " not within " + std::to_string(limit.count() / 1000) + " s" +
                        (last.empty() ? "" : ": " + last));
    }
    std::this_thread::sleep_for(every);
  }
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Netns;

// The wan's own address on br0. Every node routes through it, and the coordinator, relay and STUN
// server listen on it.
constexpr const char* kWanAddr = "198.18.0.1";
constexpr const char* kCoordURL = "http://198.18.0.1:8080";
constexpr int kCoordPort = 8080;
constexpr int kSTUNPort = 3478;

// Bounds of the waits; the whole run stays under two minutes when the daemon keeps up.
constexpr auto kMeshUpLimit = 40s;
// Used for direct-path pings and path-type checks; a-c pings use kRelayLimit instead.
constexpr auto kPathLimit = 20s;
// The relay takes over a blocked pair only after its direct path stayed silent for a while.
constexpr auto kRelayLimit = 60s;
constexpr auto kExitReadyLimit = 20s;
// How long step 5 keeps retrying requests from a while b drops a's UDP; every one of them must
// fail.
constexpr auto kBlockedFor = 10s;
constexpr auto kRecoverLimit = 30s;
constexpr auto kStopLimit = 5s;
// Interval between polls in PollUntil, and so in Scenario::WaitFor.
constexpr auto kPoll = 200ms;
// One run of the client: its own requests end within 3 s each, and it makes at most two.
constexpr auto kClientLimit = 10s;

// One mesh node: its namespace, uplink address, daemon process and working folder. pid is -1 when
// no daemon of this node is known to be running, and the start, stop and reap paths test it before
// signalling.
struct Node {
  std::string letter;  // "a"
  std::string ip;      // on en0
  bool exit = false;
  std::unique_ptr<Netns> ns;
  std::string dir;  // a short mktemp -d folder: tools, state, socket, log
  pid_t pid = -1;
  // StartNode increments this before renaming, so the first restart moves the old log to log.1.
  int runs = 0;  // earlier runs of the daemon, whose logs are log.1, log.2, ...
  std::string host() const { return "mac-" + letter; }
  std::string sock() const { return dir + "/s.sock"; }
  std::string log() const { return dir + "/log"; }
  std::string tools() const { return dir + "/tools"; }
};

// Returns the last `lines` lines of the file. Each pass moves `at` back to the previous newline,
// and the first pass consumes the trailing one. For "x\ny\nz\n" with lines=2, at goes 6→5→3→1 and
// the result is "y\nz\n". With fewer newlines than that, the whole text comes back.
std::string Tail(const std::string& path, size_t lines) {
  std::string text = testsupport::ReadFile(path);
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at > 0; ++n) {
    // at - 1 is never taken at 0, because the loop condition requires at > 0.
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

// What a step returns once the run was stopped.
Error Interrupted() { return Error::New("interrupted", ErrorKind::kCanceled); }

// Polls cond every kPoll until it holds or limit passes; the error names what was awaited and
// the last thing cond reported. Returns at once when stop ends.
Error PollUntil(const Context& stop, std::chrono::milliseconds limit, const std::string& what,
                const std::function<bool(std::string& last)>& cond) {
  const auto end = Clock::now() + limit;
  std::string last;
  for (;;) {
    // Checked before cond, so a stopped run returns kCanceled without another status query.
    if (stop.Done()) return Interrupted();
    if (cond(last)) return {};
    if (Clock::now() > end) {
      return Error::New(what + " not within " + std::to_string(limit.count() / 1000) + " s" +
                        (last.empty() ? "" : ": " + last));
    }
    // The wait is a child of stop, so it ends after kPoll or as soon as the run is stopped,
    // whichever comes first.
    CancelContext pause = WithTimeout(stop, kPoll);
    pause.ctx.Wait();
  }
}

// Through the daemon's local API directly, for the start-up wait.
Result<daemon::Status> StatusOf(const Context& stop, const Node& n) {
  // Bounded by the local API timeout as well as by the stop, so a hung daemon socket cannot hold
  // up the start-up poll.
  CancelContext c = WithTimeout(stop, daemon::kLocalAPITimeout);
  return daemon::FetchStatus(c.ctx, n.sock());
}

// The returned pointer points into s and is valid only while s lives; nullptr when no peer has
// that name.
const daemon::PeerStatus* PeerNamed(const daemon::Status& s, const std::string& name) {
  for (const auto& p : s.Peers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// The caller's address as the body, so a request shows where it came from.
class InternetHTTP {
 public:
  // The listener is opened inside the wan namespace, so its socket belongs to that namespace. The
  // serving thread can run anywhere, because a socket keeps the namespace it was created in. A
  // failed listen leaves err_ set and starts no server or thread.
  explicit InternetHTTP(Netns& wan) {
    wan.Do([&] {
      auto l = net::ListenTCP(std::string(kInternetHTTP) + ":80");
      if (!l.ok()) {
        err_ = l.error();
        return;
      }
      listener_ = std::move(*l);
    });
    if (!listener_) return;
    http::ServerOptions opts;
    opts.handler = [](http::ResponseWriter& w, const http::Request& r) {
      std::string caller = r.remote_addr;
      // remote_addr arrives as host:port; only the host is written, so the body is a bare address
      // that callers compare with a node's uplink IP.
      if (auto hp = net::SplitHostPort(caller); hp.ok()) caller = hp->first;
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write(caller + "\n");
    };
    server_ = std::make_unique<http::Server>(std::move(opts));
    // Serve blocks on the listener until Close in the destructor ends it; the destructor then
    // joins the thread.
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  // Close comes before join, so Serve returns and the join cannot hang.
  ~InternetHTTP() {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  const Error& err() const { return err_; }

 private:
  Error err_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Answers A questions for inet.test with the HTTP server's address, others with NXDOMAIN.
class InternetDNS {
 public:
  // Binds UDP port 53 inside the wan namespace; the serving thread starts only when the bind
  // succeeded.
  explicit InternetDNS(Netns& wan) {
    wan.Do([&] {
      auto c = net::ListenUDP(std::string(kInternetDNS) + ":53");
      if (!c.ok()) {
        err_ = c.error();
        return;
      }
      conn_ = std::move(*c);
    });
    if (conn_) thread_ = std::thread([this] { Serve(); });
  }
  ~InternetDNS() {
    // Cancelling stop_ makes the blocked ReadFrom fail, and Serve sees Done and returns, so the
    // join below finishes.
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  const Error& err() const { return err_; }

 private:
  // Read errors that are not caused by the stop are skipped, and so are unparsable packets; the
  // loop continues until stop_ is cancelled.
  void Serve() {
    Bytes buf(65535);
    for (;;) {
      auto got = conn_->ReadFrom(stop_.ctx, buf);
      if (!got.ok()) {
        if (stop_.ctx.Done()) return;
        continue;
      }
      auto m = dns::ParseMessage(ByteView(buf.data(), got->n));
      if (!m.ok()) continue;
      // Query type 1 is an A record. The name is compared only in these two exact spellings, so a
      // mixed-case query gets NXDOMAIN.
      const bool ours = m->question.type == 1 &&
                        (m->question.name == "inet.test." || m->question.name == "INET.TEST.");
      Bytes reply = ours ? dns::BuildZoneReply(*m, true, dns::kRcodeNoError,
                                               net::IPAddr::MustParse(kInternetHTTP))
                         : dns::BuildZoneReply(*m, true, dns::kRcodeNXDomain, std::nullopt);
      (void)conn_->WriteTo(stop_.ctx, reply, got->from);
    }
  }

  Error err_;
  // Initialised before conn_ and thread_, so the context exists by the time Serve reads it.
  CancelContext stop_ = WithCancel(Background());
  std::unique_ptr<net::UDPConn> conn_;
  std::thread thread_;
};

// Implements Mesh on top of the namespaces it builds. Run drives the fixed steps, and the public
// overrides are what while_running and after_stop steps call. The destructor's Cleanup is the only
// teardown of namespaces, fixtures and folders.
class Scenario : public Mesh {
 public:
  Scenario(const Programs& p, std::ostream& out) : p_(p), out_(out) {}
  ~Scenario() override { Cleanup(); }

  // Report entries come in the order the steps run: 0 up to last_step, then 8, then 7, then 9.
  // Step numbers therefore identify steps, not positions.
  Report Run(const Options& opt) {
    opt_ = opt;
    Report report;
    auto run = [&](int number, const std::string& name, const std::function<Error()>& fn) {
      out_ << "== step " << number << ": " << name << std::endl;
      const auto start = Clock::now();
      Error err = fn();
      // What a stopped step reports is only the stop's consequence.
      std::string detail = err.ok() ? seen_ : opt_.stop.Done() ? "interrupted" : err.message();
      StepResult r{number, name, err.ok(), std::move(detail),
                   std::chrono::duration<double>(Clock::now() - start).count()};
      seen_.clear();
      out_ << "   " << (r.ok ? "ok" : "FAILED: " + r.detail) << " (" << std::fixed
           << std::setprecision(1) << r.seconds << " s)" << std::endl;
      report.steps.push_back(std::move(r));
    };
    // A step runs only while every earlier one passed and the run was not stopped.
    auto step = [&](int number, const std::string& name, const std::function<Error()>& fn) {
      // report.ok() also stays false after an interrupted step, because its StepResult is recorded
      // as failed.
      if (report.ok() && !opt_.stop.Done()) run(number, name, fn);
    };
    // The fixed step table; the member pointers are called on this object in array order.
    const struct {
      int number;
      const char* name;
      Error (Scenario::*run)();
    } steps[] = {
        {0, "namespaces, coordinator, relay, STUN and the internet", &Scenario::Setup},
        {1, "c drops UDP to and from a", &Scenario::BlockAC},
        {2, "start: Running with two peers and a post-quantum session per pair",
         &Scenario::StartMesh},
        {3, "pings: a-b and b-c direct, a-c over the relay", &Scenario::Pings},
        {4, "a uses exit b: armed, verified, no leak", &Scenario::UseExit},
        {5, "fail closed while b drops a's UDP, then recovery", &Scenario::FailClosed},
        {6, "status tables", &Scenario::Tables},
    };
    for (const auto& s : steps) {
      // The numbers are ascending, so break ends the loop at the first step past last_step.
      if (s.number > opt.last_step) break;
      step(s.number, s.name, [&] { return (this->*s.run)(); });
    }
    // Step 8 runs after the fixed steps and before the stop, with the whole mesh still up.
    if (opt.while_running) {
      step(8, opt.while_running->name, [&] { return opt.while_running->run(*this); });
    }
    // Stopping runs after a failure too: it is the clean-up, and what it finds is reported. A
    // stopped run leaves the daemons to Cleanup, which does not wait for the checks.
    if (started_ && !opt_.stop.Done()) {
      // Uses run rather than step, so SIGTERM and the left-over checks happen even when an earlier
      // step failed.
      run(7, "SIGTERM: exit 0, nothing left on a", [&] { return Stop(); });
      // Step 9 goes through step, so it runs only when everything before it, step 7 included,
      // passed.
      if (opt.after_stop) step(9, opt.after_stop->name, [&] { return opt.after_stop->run(*this); });
    }
    // The logs explain a failure; a stop explains itself.
    if (!report.ok() && !opt_.stop.Done()) PrintLogTails();
    return report;
  }

  std::string Socket(const std::string& letter) override { return node(letter).sock(); }

  // Runs the client inside the node's namespace with QUORVALEN_SOCKET pointing at that node's
  // socket. A non-zero exit is not an error here; it is returned in ClientRun.status. An error
  // means only that the run itself failed, for example on the timeout or a stop.
  Result<ClientRun> Quorvalen(const std::string& letter, const std::vector<std::string>& args,
                              const EnvVars& env) override {
    Node& n = node(letter);
    EnvVars vars = {{"QUORVALEN_SOCKET", n.sock()}};
    // Caller variables go after QUORVALEN_SOCKET, and Environment appends them in this order, so a
    // caller can also set that name.
    vars.insert(vars.end(), env.begin(), env.end());
    proc::Command cmd;
    cmd.path = testsupport::SystemTool("ip");
    cmd.args = {"netns", "exec", n.ns->name(), p_.quorvalen};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = Environment(vars);
    cmd.timeout = kClientLimit;
    cmd.check_exit = false;
    auto out = proc::Run(opt_.stop, cmd);
    if (!out.ok()) return out.error();
    return ClientRun{out->exit_code, std::move(out->output)};
  }

  Result<std::string> Run(const std::string& letter, const std::string& program,
                          const std::vector<std::string>& args) override {
    return RunIn(*node(letter).ns, program, args);
  }

  // Fetched with curl inside the wan namespace, because the coordinator listens on the wan bridge
  // address.
  Result<types::Netmap> CoordState() override {
    auto text = RunIn(*wan_, testsupport::SystemTool("curl"),
                      {"-sS", "-f", std::string(kCoordURL) + "/fixture/state"});
    if (!text.ok()) return text.error();
    return types::FromJSON<types::Netmap>(*text);
  }

  Result<std::string> CoordAdmin(const std::string& route, const std::string& body) override {
    // The body goes in through a file: curl runs in the wan namespace, the test is outside it.
    testsupport::TempDir dir("qv-demo-admin");
    dir.WriteFile("body", body);
    return RunIn(*wan_, testsupport::SystemTool("curl"),
                 {"-sS", "-f", "-X", "POST", "--data-binary", "@" + dir.File("body"),
                  std::string(kCoordURL) + "/fixture/" + route});
  }

  // Reads the coordinator's state before stopping it, because the restart needs the current
  // version and address book. The new coordinator starts at Version + 1, so versions keep
  // increasing across the restart. It reuses coordKey_ and relayAddr_ from Setup.
  Error RestartCoordinator() override {
    auto state = CoordState();
    if (!state.ok()) return Wrap(state.error(), "coordinator state before the restart");
    if (int st = coord_->Stop(); st != 0) {
      return Error::New("the coordinator exited with status " + std::to_string(st));
    }
    coord_.reset();
    // Registrations, tokens and sessions are gone; the address book survives, so that each node
    // gets its own address again and no node another's.
    std::string kept;
    for (const auto& n : state->Peers) {
      if (n.MeshIPs.empty()) continue;
      kept += (kept.empty() ? "" : ",") + n.Key.String() + "=" + n.MeshIPs.front();
    }
    return StartCoordinator(state->Version + 1, kept);
  }

  // Adds the node's uplink IP to, or removes it from, the refused set. Setup's demo_coord rule
  // answers that set's TCP to the coordinator port with a reset. Deleting an element that is not
  // in the set makes nft fail, and that failure is returned.
  Error SetCoordinatorReachable(const std::string& letter, bool reachable) override {
    auto r = RunIn(*wan_, testsupport::SystemTool("nft"),
                   {reachable ? "delete" : "add", "element", "inet", "demo_coord", "refused",
                    "{ " + node(letter).ip + " }"});
    return r.ok() ? Error() : r.error();
  }

  std::string UplinkIP(const std::string& letter) override { return node(letter).ip; }
  std::string StateDir(const std::string& letter) override { return node(letter).dir + "/state"; }
  std::string Log(const std::string& letter) override {
    return testsupport::ReadFile(node(letter).log());
  }

  // Sends SIGTERM and waits up to kStopLimit; an exit status other than 0 is an error.
  Error StopNode(const std::string& letter) override {
    Node& n = node(letter);
    if (n.pid <= 0) return Error::New(n.host() + " is not running");
    ::kill(n.pid, SIGTERM);
    return AwaitExit(n);
  }

  Error StartNode(const std::string& letter) override {
    Node& n = node(letter);
    if (n.pid > 0) return Error::New(n.host() + " is running");
    // The earlier run's log stays beside the new one.
    std::error_code ec;
    // The rename error is ignored, so a missing log does not stop the start. runs still advances
    // in that case.
    std::filesystem::rename(n.log(), n.log() + "." + std::to_string(++n.runs), ec);
    return Spawn(n);
  }

  // Packets from the node's veth port that no accept rule in UplinkCounters matched.
  Result<uint64_t> StrayPackets(const std::string& letter) override {
    return Counter("netdev", "demo_uplinks", "v" + letter, letter + "-stray");
  }

  void InNamespace(const std::string& letter, const std::function<void()>& fn) override {
    node(letter).ns->Do(fn);
  }

 private:
  // Ours with vars set over what it holds.
  static std::vector<std::string> Environment(const EnvVars& vars) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(vars.begin(), vars.end(), [&](const auto& v) {
        return entry.size() > v.first.size() && entry.starts_with(v.first) &&
               entry[v.first.size()] == '=';
      });
      if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    return env;
  }

  // A program in ns (`ip netns exec`), bounded by limit and ended when the run is stopped; its
  // combined output, an error when it fails.
  Result<std::string> RunIn(Netns& ns, const std::string& program,
                            const std::vector<std::string>& args, Duration limit = 10s) {
    // Run through `ip netns exec`, so the program sees that namespace's interfaces, routes and
    // nftables. A stop of the run ends it too.
    proc::Command cmd;
    cmd.path = testsupport::SystemTool("ip");
    cmd.args = {"netns", "exec", ns.name(), program};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.timeout = limit;
    auto out = proc::Run(opt_.stop, cmd);
    if (!out.ok()) return out.error();
    return std::move(out->output);
  }

  // Ties PollUntil to this run's stop context, so every wait in the steps returns at once when the
  // run is stopped.
  Error WaitFor(std::chrono::milliseconds limit, const std::string& what,
                const std::function<bool(std::string& last)>& cond) {
    return PollUntil(opt_.stop, limit, what, cond);
  }

  // The fixture's first line; a stop ends the fixture meanwhile, so the read returns. The child
  // is reaped only after the registration is gone, so the PID is still its own when signalled.
  std::string FirstLine(testsupport::Child& c) {
    // The callback captures the PID by value, so it does not depend on c still being alive when it
    // fires.
    Context::Registration end = opt_.stop.AfterFunc([pid = c.pid()] {
      if (pid > 0) ::kill(pid, SIGTERM);
    });
    return c.ReadLine();
  }

  // The node's status record as `quorvalen status --json` prints it.
  Result<daemon::Status> ClientStatus(const std::string& letter) {
    auto run = Quorvalen(letter, {"status", "--json"}, {});
    if (!run.ok()) return run.error();
    // A non-zero exit is turned into an error carrying the client's trimmed output, so a failed
    // poll reports why.
    if (run->status != 0) {
      return Error::New("quorvalen status --json: exit status " + std::to_string(run->status) +
                        ": " + std::string(TrimRight(run->output, kSpaceCRLF)));
    }
    return json::Unmarshal<daemon::Status>(run->output);
  }

  Error Setup() {
    auto wan = Netns::Create("wan");
    if (!wan.ok()) return wan.error();
    wan_ = std::move(*wan);
    for (auto ip : {std::vector<std::string>{"link", "add", "br0", "type", "bridge"},
                    std::vector<std::string>{"addr", "add", "198.18.0.1/24", "dev", "br0"},
                    std::vector<std::string>{"link", "set", "br0", "up"},
                    std::vector<std::string>{"addr", "add", "203.0.113.10/32", "dev", "lo"},
                    std::vector<std::string>{"addr", "add", "203.0.113.53/32", "dev", "lo"}}) {
      if (auto r = wan_->Ip(ip); !r.ok()) return r.error();
    }
    const struct {
      const char* letter;
      const char* ip;
      bool exit;
    } nodes[] = {
        {"a", "198.18.0.11", false}, {"b", "198.18.0.12", true}, {"c", "198.18.0.13", false}};
    for (const auto& spec : nodes) {
      Node n;
      n.letter = spec.letter;
      n.ip = spec.ip;
      n.exit = spec.exit;
      auto ns = Netns::Create(spec.letter);
      if (!ns.ok()) return ns.error();
      n.ns = std::move(*ns);
      const std::string port = std::string("v") + spec.letter;
      // Creates en0 with the node's address inside the node's namespace and port v<letter> in the
      // wan. Spawn, UplinkCounters and StrayPackets rely on the v<letter> name.
      if (Error e = testsupport::Veth(*n.ns, "en0", {n.ip + "/24"}, *wan_, port, {}); !e.ok()) {
        return e;
      }
      if (auto r = wan_->Ip({"link", "set", port, "master", "br0"}); !r.ok()) return r.error();
      if (auto r = n.ns->Ip({"route", "add", "default", "via", kWanAddr}); !r.ok()) {
        return r.error();
      }
      nodes_.push_back(std::move(n));
    }
    // Counts what reaches the wan's own addresses from each node, by source.
    if (Error e = wan_->Nft(R"(table inet demo {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr 198.18.0.11 ip daddr 203.0.113.0/24 counter comment "a-internet"
    ip saddr 198.18.0.11 udp dport 53 counter comment "a-dns"
    ip saddr 198.18.0.11 tcp dport 53 counter comment "a-dns-tcp"
    ip saddr 198.18.0.12 ip daddr 203.0.113.0/24 counter comment "b-internet"
  }
})");
        !e.ok()) {
      return e;
    }

    // A node on this list finds the coordinator's port closed.
    if (Error e = wan_->Nft(StrCat(R"(table inet demo_coord {
  set refused { type ipv4_addr; }
  chain input {
    type filter hook input priority -10; policy accept;
    ip saddr @refused tcp dport )",
                                   kCoordPort, R"( reject with tcp reset
  }
})"));
        !e.ok()) {
      return e;
    }

    const std::string ip = testsupport::SystemTool("ip");
    relay_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        ip, "netns", "exec", wan_->name(), p_.relay, "--listen", std::string(kWanAddr) + ":0"});
    auto relayLine = testsupport::LineFields(FirstLine(*relay_));
    relayAddr_ = relayLine["addr"];
    auto relayHP = net::SplitHostPort(relayAddr_);
    // An empty addr field means the fixture printed no usable first line, for example because it
    // exited or the run was stopped.
    if (relayAddr_.empty() || !relayHP.ok()) return Error::New("the relay fixture did not start");
    if (Error e = UplinkCounters(relayHP->second); !e.ok()) return e;

    auto key = types::GenerateKey();
    if (!key.ok()) return key.error();
    // Kept as a member, so a restarted coordinator gets the same key.
    coordKey_ = *key;
    if (opt_.authority) {
      if (Error e = MakeAuthority(); !e.ok()) return e;
    }
    if (Error e = StartCoordinator(1); !e.ok()) return e;

    turnDir_ = std::make_unique<testsupport::TempDir>("qv-demo-turn");
    wan_->Start(testsupport::SystemTool("turnserver"),
                magicsock::TurnserverArgs({kWanAddr}, kSTUNPort, turnDir_->path()));

    http_ = std::make_unique<InternetHTTP>(*wan_);
    if (!http_->err().ok()) return Wrap(http_->err(), "internet HTTP server");
    dns_ = std::make_unique<InternetDNS>(*wan_);
    if (!dns_->err().ok()) return Wrap(dns_->err(), "internet DNS responder");
    seen_ = "relay " + relayAddr_ + ", coordinator " + kCoordURL;
    return {};
  }

  // The coordinator, with versions from first_version on and kept_addresses (key=address,...).
  Error StartCoordinator(uint64_t first_version, const std::string& kept_addresses = "") {
    std::vector<std::string> argv = {testsupport::SystemTool("ip"),
                                     "netns",
                                     "exec",
                                     wan_->name(),
                                     p_.coord,
                                     "--listen",
                                     StrCat(kWanAddr, ":", kCoordPort),
                                     "--relays",
                                     relayAddr_,
                                     "--key",
                                     coordKey_.String(),
                                     "--first-version",
                                     std::to_string(first_version)};
    if (!kept_addresses.empty()) argv.insert(argv.end(), {"--kept-addresses", kept_addresses});
    if (opt_.authority) {
      argv.insert(argv.end(),
                  {"--authority-seed", authoritySeed_, "--authority-pq-key", authorityPQKey_});
    }
    coord_ = std::make_unique<testsupport::Child>(std::move(argv));
    auto coordLine = testsupport::LineFields(FirstLine(*coord_));
    if (coordLine["url"].empty()) return Error::New("the coordinator fixture did not start");
    return {};
  }

  // Authority keys: the coordinator's private halves and the daemons' public ones, in base64.
  Error MakeAuthority() {
    Bytes seed(32);
    if (Error e = crypto::RandomBytes(seed); !e.ok()) return e;
    auto pq = pq::MlDsa65GenerateKeyPair();
    if (!pq.ok()) return pq.error();
    authoritySeed_ = Base64Encode(seed);
    verifyKey_ = Base64Encode(crypto::Ed25519PublicFromSeed(std::span<const uint8_t, 32>(seed)));
    authorityPQKey_ = Base64Encode(pq->sk.view());
    verifyPQKey_ = Base64Encode(pq->pk);
    return {};
  }

  // What each node sends into the wan, counted as it arrives on the wan side of its veth pair
  // (before the bridge and anything the wan's own rules do), unless it goes to the underlay.
  // The nodes' WireGuard endpoints are added once they are known; an ICMP error to a node's
  // uplink address answers its WireGuard packets (a port not yet bound, say).
  Error UplinkCounters(const std::string& relayPort) {
    std::string uplinks;
    for (const auto& n : nodes_) uplinks += (uplinks.empty() ? "" : ", ") + n.ip;
    std::string table =
        "table netdev demo_uplinks {\n"
        "  set wireguard { type ipv4_addr . inet_service; }\n";
    for (const auto& n : nodes_) {
      const std::vector<std::string> rules = {
          StrCat("type filter hook ingress device \"v", n.letter, "\" priority 0; policy accept;"),
          "meta protocol != { ip, ip6 } accept",
          "ip6 daddr { fe80::/10, ff02::/16 } accept",
          StrCat("ip daddr ", kWanAddr, " tcp dport { ", kCoordPort, ", ", relayPort, " } accept"),
          StrCat("ip daddr ", kWanAddr, " udp dport ", kSTUNPort, " accept"),
          "ip daddr . udp dport @wireguard accept",
          StrCat("ip daddr { ", uplinks, " } icmp type destination-unreachable accept"),
          StrCat("counter comment \"", n.letter, "-stray\""),
      };
      table += StrCat("  chain v", n.letter, " {\n");
      for (const auto& rule : rules) table += "    " + rule + "\n";
      table += "  }\n";
    }
    return wan_->Nft(table + "}\n");
  }

  // The nodes' WireGuard endpoints as the coordinator has them, on their uplink addresses.
  Error AdmitWireGuardEndpoints(const types::Netmap& state) {
    std::string elements;
    for (const auto& peer : state.Peers) {
      for (const auto& ep : peer.Endpoints) {
        auto hp = net::SplitHostPort(ep);
        if (!hp.ok()) continue;
        const bool uplink = std::any_of(nodes_.begin(), nodes_.end(),
                                        [&](const Node& n) { return n.ip == hp->first; });
        if (uplink) elements += (elements.empty() ? "" : ", ") + hp->first + " . " + hp->second;
      }
    }
    // With no uplink endpoint known, every WireGuard packet would count as stray, so this is an
    // error and not an empty add.
    if (elements.empty()) return Error::New("the coordinator knows no WireGuard endpoints");
    auto r =
        RunIn(*wan_, testsupport::SystemTool("nft"),
              {"add", "element", "netdev", "demo_uplinks", "wireguard", "{ " + elements + " }"});
    return r.ok() ? Error() : r.error();
  }

  // An unknown letter yields the first node instead of failing, so callers pass one of "a", "b" or
  // "c".
  Node& node(const std::string& letter) {
    for (auto& n : nodes_) {
      if (n.letter == letter) return n;
    }
    return nodes_.front();
  }

  // The table drops UDP in both directions between a and c inside c's namespace, so the a-c pair
  // cannot use a direct path. This sets up the relay fallback that step 3 expects.
  Error BlockAC() {
    if (Error e = node("c").ns->Nft(R"(table inet demo {
  chain input { type filter hook input priority 0; policy accept;
    ip saddr 198.18.0.11 meta l4proto udp drop
  }
  chain output { type filter hook output priority 0; policy accept;
    ip daddr 198.18.0.11 meta l4proto udp drop
  }
})");
        !e.ok()) {
      return e;
    }
    seen_ = "c's table inet demo drops UDP to and from a (198.18.0.11)";
    return {};
  }

  // A node's own folder: a copy of the tool folder with one Wi-Fi service on en0.
  Error PrepareFolder(Node& n, int index) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the X's in place, so tmpl then holds the created folder's path.
    char tmpl[] = "/tmp/qvd.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Error::FromErrno(errno, "mkdtemp");
    n.dir = tmpl;
    std::error_code ec;
    fs::copy(p_.tool_folder, n.tools(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return Error::New("copy the tool folder: " + ec.message());
    // Removes any log.jsonl that came with the tool folder, so the node's copy starts without one.
    // The error is ignored.
    fs::remove(n.tools() + "/standin/log.jsonl", ec);
    std::ofstream(n.tools() + "/standin/state/network.json")
        << R"({"services": [{"name": "Wi-Fi", "port": "Wi-Fi", "device": "en0", )"
        << R"("dhcp_dns": [")" << kWanAddr << R"("]}]})";
    // The node index is the final digit, so each of the three nodes gets a different value.
    std::ofstream(n.tools() + "/standin/state/IOPlatformUUID")
        << "D3E0C0DE-0000-4000-8000-00000000000" << index;
    return {};
  }

  // Waits up to kStopLimit for the signalled daemon; an error unless it exited 0.
  Error AwaitExit(Node& n) {
    // Polls every 20 ms with WNOHANG; the loop ends when the child is reaped, the deadline passes
    // or the run is stopped.
    const auto end = Clock::now() + kStopLimit;
    int st = 0;
    pid_t r = 0;
    while ((r = ::waitpid(n.pid, &st, WNOHANG)) == 0 && Clock::now() < end && !opt_.stop.Done()) {
      std::this_thread::sleep_for(20ms);
    }
    // Ended in Cleanup.
    if (r != n.pid) {
      return opt_.stop.Done() ? Interrupted() : Error::New(n.host() + " did not exit within 5 s");
    }
    n.pid = -1;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      return Error::New(n.host() + " exit status " +
                        std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)));
    }
    return {};
  }

  // Starts the node's daemon with its options; its output goes to its log.
  Error Spawn(Node& n) {
    std::vector<std::string> argv = {testsupport::SystemTool("ip"),
                                     "netns",
                                     "exec",
                                     n.ns->name(),
                                     p_.quorvalend,
                                     "-coord",
                                     kCoordURL,
                                     "-state",
                                     n.dir + "/state",
                                     "-socket",
                                     n.sock(),
                                     "-hostname",
                                     n.host(),
                                     "-stun",
                                     StrCat(kWanAddr, ":", kSTUNPort),
                                     "-tunnel-dns",
                                     std::string(kInternetDNS) + ":53"};
    if (n.exit) {
      argv.insert(argv.end(), {"-role", "exit", "-enable-nat"});
    }
    if (opt_.authority) {
      argv.insert(argv.end(), {"-verify-key", verifyKey_, "-verify-pq-key", verifyPQKey_});
    }
    if (auto it = opt_.daemon_flags.find(n.letter); it != opt_.daemon_flags.end()) {
      argv.insert(argv.end(), it->second.begin(), it->second.end());
    }
    n.pid = testsupport::SpawnLogged(argv, n.log(), {{"QV_TOOL_ROOT", n.tools()}});
    if (n.pid <= 0) return Error::New("cannot start quorvalend for " + n.host());
    started_ = true;
    return {};
  }

  // Every daemon is spawned before any wait, so the three start in parallel. Each node must then
  // reach Running with two peers. Next the coordinator must hold a post-quantum session for each
  // of the three pairs. After that the WireGuard endpoints are admitted, and b is made an exit
  // through the fixture route.
  Error StartMesh() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      Node& n = nodes_[i];
      if (opt_.stop.Done()) return Interrupted();
      if (Error e = PrepareFolder(n, static_cast<int>(i)); !e.ok()) return e;
      if (Error e = Spawn(n); !e.ok()) return e;
    }
    for (auto& n : nodes_) {
      Error e = WaitFor(kMeshUpLimit, n.host() + " Running with two peers", [&](std::string& last) {
        // A daemon that has exited is reaped here and its pid cleared, so later signals never
        // reach a reused PID. The wait keeps polling until the limit, with "the daemon exited" as
        // the last note.
        if (int st = 0; ::waitpid(n.pid, &st, WNOHANG) == n.pid) {
          n.pid = -1;
          last = "the daemon exited";
          return false;
        }
        auto s = StatusOf(opt_.stop, n);
        if (!s.ok()) {
          last = s.error().message();
          return false;
        }
        last = "state " + s->State + ", " + std::to_string(s->Peers.size()) + " peers";
        return s->State == daemon::kStateRunning && s->Peers.size() == 2;
      });
      if (!e.ok()) return e;
    }
    // Each pair's session is required, so every ping below runs under a post-quantum key.
    Error e = WaitFor(kMeshUpLimit, "a post-quantum session per pair", [&](std::string& last) {
      auto state = CoordState();
      if (!state.ok()) {
        last = state.error().message();
        return false;
      }
      std::map<std::string, std::string> names;
      // operator[] below gives "" for an ID missing from Peers, and such a pair matches none of
      // the three wanted pairs.
      for (const auto& p : state->Peers) names[p.ID] = p.Name;
      std::set<std::pair<std::string, std::string>> pairs;
      for (const auto& s : state->PQSessions) {
        auto x = names[s.InitiatorID], y = names[s.RecipientID];
        // minmax orders the two names, so a session started from either side counts as the same
        // pair.
        pairs.insert(std::minmax(x, y));
      }
      last = std::to_string(pairs.size()) + " of 3 pairs";
      return pairs.count({"mac-a", "mac-b"}) && pairs.count({"mac-b", "mac-c"}) &&
             pairs.count({"mac-a", "mac-c"});
    });
    if (!e.ok()) return e;
    auto state = CoordState();
    if (!state.ok()) return state.error();
    if (Error e = AdmitWireGuardEndpoints(*state); !e.ok()) return e;
    std::string bID;
    for (const auto& p : state->Peers) {
      if (p.Name == "mac-b") bID = p.ID;
    }
    // bID stays empty when no peer is named mac-b; the fixture route then receives an empty id.
    auto on = RunIn(*wan_, testsupport::SystemTool("curl"),
                    {"-sS", "-f", "-X", "POST",
                     std::string(kCoordURL) + "/fixture/exit?id=" + bID + "&on=true"});
    if (!on.ok()) return Wrap(on.error(), "make b an exit");
    seen_ = "three nodes Running, three sessions";
    return {};
  }

  // Reads the peer's mesh address from `from`'s status through the client; "" when the status or
  // the peer is unavailable.
  std::string MeshIP(const std::string& from, const std::string& to) {
    auto s = ClientStatus(from);
    if (!s.ok()) return "";
    const daemon::PeerStatus* p = PeerNamed(*s, "mac-" + to);
    return p ? p->MeshIP : "";
  }

  // Every poll looks up the address again and sends one ping with a 1 s wait, bounded by 5 s
  // overall. A peer that has no address yet only delays the ping; it does not fail it.
  Error Ping(const std::string& from, const std::string& to, std::chrono::seconds limit) {
    return WaitFor(limit, "ping " + from + " -> " + to, [&](std::string& last) {
      const std::string ip = MeshIP(from, to);
      if (ip.empty()) {
        last = "no mesh address for mac-" + to;
        return false;
      }
      auto r =
          RunIn(*node(from).ns, testsupport::SystemTool("ping"), {"-c", "1", "-W", "1", ip}, 5s);
      last = r.ok() ? "" : std::string(TrimRight(r.error().message(), kSpaceCRLF));
      return r.ok();
    });
  }

  Error PathIs(const std::string& from, const std::string& to, std::string_view want) {
    return WaitFor(kPathLimit, "path " + from + " -> " + to + " " + std::string(want),
                   [&](std::string& last) {
                     auto s = ClientStatus(from);
                     if (!s.ok()) {
                       last = s.error().message();
                       return false;
                     }
                     const daemon::PeerStatus* p = PeerNamed(*s, "mac-" + to);
                     last = p ? "path " + p->PathType : "no such peer";
                     return p && p->PathType == want;
                   });
  }

  Error Pings() {
    for (auto [x, y] :
         {std::pair{"a", "b"}, {"b", "a"}, {"b", "c"}, {"c", "b"}, {"a", "c"}, {"c", "a"}}) {
      // Only a-c is blocked by BlockAC, so only that pair gets the longer relay limit.
      const bool relayed = (x == std::string("a") && y == std::string("c")) ||
                           (x == std::string("c") && y == std::string("a"));
      if (Error e = Ping(x, y, relayed ? kRelayLimit : kPathLimit); !e.ok()) return e;
    }
    for (auto [x, y] : {std::pair{"a", "b"}, {"b", "c"}}) {
      if (Error e = PathIs(x, y, daemon::kPathDirect); !e.ok()) return e;
    }
    // Only the side whose direct sends went unanswered switches; the other may reach it over the
    // relay by answering where its packets came from, and then shows no path type of its own.
    std::string sides;
    Error e = WaitFor(kPathLimit, "path a - c relay", [&](std::string& last) {
      const std::string ac = PathType("a", "c"), ca = PathType("c", "a");
      last = "a sees " + ac + ", c sees " + ca;
      sides = last;
      // Passes when at least one side reports relay and neither reports direct. A side that
      // reports "?" or an empty path type is accepted, because it may be answering over the relay.
      return (ac == daemon::kPathRelay || ca == daemon::kPathRelay) && ac != daemon::kPathDirect &&
             ca != daemon::kPathDirect;
    });
    if (!e.ok()) return e;
    seen_ = "a-b direct, b-c direct, a-c relay (" + sides + ")";
    return {};
  }

  // "?" when the status cannot be read or the peer is missing, so a failed read is never taken as
  // direct.
  std::string PathType(const std::string& from, const std::string& to) {
    auto s = ClientStatus(from);
    if (!s.ok()) return "?";
    const daemon::PeerStatus* p = PeerNamed(*s, "mac-" + to);
    return p ? p->PathType : "?";
  }

  // The counter of the wan rule with this comment.
  Result<uint64_t> Counter(const std::string& family, const std::string& table,
                           const std::string& chain, const std::string& comment) {
    auto out =
        RunIn(*wan_, testsupport::SystemTool("nft"), {"list", "chain", family, table, chain});
    if (!out.ok()) return out.error();
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("\"" + comment + "\"") == std::string::npos) continue;
      const size_t at = line.find("packets ");
      if (at == std::string::npos) break;
      return std::stoull(line.substr(at + 8));
    }
    return Error::New("no counter " + comment);
  }

  // The three a-* counters of Setup's input chain must all be 0. Any packet from a that reached
  // the internet addresses or port 53 of the wan means traffic went around the exit.
  Error NoLeakFromA() {
    for (const char* c : {"a-internet", "a-dns", "a-dns-tcp"}) {
      auto n = Counter("inet", "demo", "input", c);
      if (!n.ok()) return n.error();
      if (*n != 0) return Error::New("leak: " + std::to_string(*n) + " packets counted as " + c);
    }
    return {};
  }

  // What the internet's HTTP server says the caller is, from node n.
  Result<std::string> Curl(Node& n, std::chrono::seconds limit) {
    // curl's own -m limit is given 2 s more for the process timeout, so curl reports its own
    // timeout before the process is killed.
    auto r = RunIn(
        *n.ns, testsupport::SystemTool("curl"),
        {"-sS", "-m", std::to_string(limit.count()), std::string("http://") + kInternetHTTP + "/"},
        limit + 2s);
    if (!r.ok()) return r.error();
    return std::string(TrimRight(*r, kSpaceCRLF));
  }

  // Selects b as a's exit, then waits until a's status shows an active exit, verified traffic and
  // an armed kill switch. The checks after that: the HTTP server must see b's uplink address, a
  // local lookup of kInternetName must return the HTTP server's address, and no a-* counter may
  // have moved.
  Error UseExit() {
    Node& a = node("a");
    auto use = Quorvalen("a", {"exit", "use", "mac-b"}, {});
    if (!use.ok()) return Wrap(use.error(), "quorvalen exit use mac-b");
    out_ << use->output;
    if (use->status != 0) {
      return Error::New("quorvalen exit use mac-b: exit status " + std::to_string(use->status));
    }
    Error e = WaitFor(kExitReadyLimit, "exit active, verified and armed", [&](std::string& last) {
      auto s = ClientStatus("a");
      if (!s.ok()) {
        last = s.error().message();
        return false;
      }
      last = "active " + (s->ActiveExit.empty() ? "-" : s->ActiveExit) +
             (s->ExitTrafficVerified ? ", verified" : ", unverified") +
             (s->KillSwitch ? ", armed" : ", not armed");
      // The ping is sent only after the switch is armed, so it cannot leak, and it gives the exit
      // bytes to verify with.
      if (!s->ActiveExit.empty() && s->KillSwitch && !s->ExitTrafficVerified) {
        // Verification needs encrypted bytes back from the exit, and an idle tunnel may carry
        // none: once nothing can leave past the switch, a ping through the exit gives some.
        (void)RunIn(*a.ns, testsupport::SystemTool("ping"), {"-c", "1", "-W", "1", kInternetHTTP},
                    5s);
      }
      return !s->ActiveExit.empty() && s->ExitTrafficVerified && s->KillSwitch;
    });
    if (!e.ok()) return e;
    auto who = Curl(a, 5s);
    if (!who.ok()) return Wrap(who.error(), "curl through the exit");
    // b runs with -enable-nat, so traffic leaving through the exit reaches the internet with b's
    // address as its source.
    if (*who != node("b").ip) return Error::New("the internet saw " + *who + ", not b");
    auto dig = RunIn(*a.ns, testsupport::SystemTool("dig"),
                     {"@127.0.0.1", "+short", "+time=2", "+tries=2", kInternetName, "A"}, 10s);
    if (!dig.ok()) return Wrap(dig.error(), "dig");
    if (TrimRight(*dig, kSpaceCRLF) != kInternetHTTP)
      return Error::New("dig answered \"" + std::string(TrimRight(*dig, kSpaceCRLF)) + "\"");
    if (Error e = NoLeakFromA(); !e.ok()) return e;
    seen_ = "the internet saw " + *who + "; " + kInternetName + " is " +
            std::string(TrimRight(*dig, kSpaceCRLF));
    return {};
  }

  // b drops UDP from a, which cuts the exit tunnel. For kBlockedFor, every request from a must
  // fail instead of going out directly. Then the block is removed, and a must reach the internet
  // through b again within kRecoverLimit. The leak counters are checked after the block and after
  // recovery.
  Error FailClosed() {
    Node& a = node("a");
    Node& b = node("b");
    if (Error e = b.ns->Nft(R"(table inet demo {
  chain input { type filter hook input priority 0; policy accept;
    ip saddr 198.18.0.11 meta l4proto udp drop
  }
})");
        !e.ok()) {
      return e;
    }
    // Each Curl takes up to 2 s, plus up to 2 s more for its process limit, so the loop makes a
    // handful of tries before the deadline.
    const auto end = Clock::now() + kBlockedFor;
    int tries = 0;
    while (Clock::now() < end && !opt_.stop.Done()) {
      ++tries;
      if (auto who = Curl(a, 2s); who.ok()) {
        (void)RunIn(*b.ns, testsupport::SystemTool("nft"), {"delete", "table", "inet", "demo"});
        return Error::New("a reached the internet as " + *who + " while b dropped its UDP");
      }
    }
    // A stopped run leaves b's table in place; the namespaces are removed in Cleanup anyway.
    if (opt_.stop.Done()) return Interrupted();
    if (auto r = RunIn(*b.ns, testsupport::SystemTool("nft"), {"delete", "table", "inet", "demo"});
        !r.ok()) {
      return r.error();
    }
    if (Error e = NoLeakFromA(); !e.ok()) return e;
    Error e = WaitFor(kRecoverLimit, "a's requests through b again", [&](std::string& last) {
      auto who = Curl(a, 2s);
      last = who.ok() ? "the internet saw " + *who
                      : std::string(TrimRight(who.error().message(), kSpaceCRLF));
      // A response with any other source, a's own uplink address for example, is not a recovery.
      return who.ok() && *who == b.ip;
    });
    if (!e.ok()) return e;
    if (Error e = NoLeakFromA(); !e.ok()) return e;
    seen_ = std::to_string(tries) + " tries failed while blocked; through b again after";
    return {};
  }

  // Each node's `quorvalen status`, which names both other nodes in its peer table.
  Error Tables() {
    for (auto& n : nodes_) {
      auto run = Quorvalen(n.letter, {"status"}, {});
      if (!run.ok()) return Wrap(run.error(), n.host() + " quorvalen status");
      out_ << "-- " << n.host() << "\n" << run->output;
      if (run->status != 0) {
        return Error::New(n.host() + " quorvalen status: exit status " +
                          std::to_string(run->status));
      }
      for (const auto& other : nodes_) {
        // A plain substring search of the output; &other != &n skips the node's own row.
        if (&other != &n && run->output.find(other.host()) == std::string::npos) {
          return Error::New(n.host() + "'s table lacks " + other.host());
        }
      }
    }
    out_.flush();
    seen_ = "each node's table names the other two";
    return {};
  }

  // SIGTERM goes to all daemons first, so they shut down concurrently and each AwaitExit waits at
  // most kStopLimit from its own start. Failures are collected, not returned early, so one report
  // names every problem. Then a must be free of table inet qv_pf and of utun routes, and the
  // internet must see a under its own uplink address.
  Error Stop() {
    for (auto& n : nodes_) {
      if (n.pid > 0) ::kill(n.pid, SIGTERM);
    }
    std::string failures;
    for (auto& n : nodes_) {
      if (n.pid <= 0) {
        failures += n.host() + " was not running; ";
        continue;
      }
      if (Error e = AwaitExit(n); !e.ok()) failures += e.message() + "; ";
    }
    // A re-application never rolls back a map committed meanwhile; in a normal run none fails.
    for (auto& n : nodes_) {
      // A node whose folder was never prepared has no log to scan.
      if (n.dir.empty()) continue;
      std::istringstream lines(testsupport::ReadFile(n.log()));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("rollback rejected") != std::string::npos ||
            line.find("reapply failed") != std::string::npos) {
          failures += n.host() + " logged: " + line + "; ";
        }
      }
    }
    Node& a = node("a");
    // nft list succeeds only when the table exists, so success here means it was left behind.
    if (RunIn(*a.ns, testsupport::SystemTool("nft"), {"list", "table", "inet", "qv_pf"}).ok()) {
      failures += "a still has table inet qv_pf; ";
    }
    if (auto routes = a.ns->Ip({"route", "show", "table", "all"});
        routes.ok() && routes->find("utun") != std::string::npos) {
      failures += "a still has utun routes; ";
    }
    auto who = Curl(a, 5s);
    if (!who.ok()) {
      failures += "a cannot reach the internet: " +
                  std::string(TrimRight(who.error().message(), kSpaceCRLF)) + "; ";
    } else if (*who != a.ip) {
      failures += "the internet saw a as " + *who + "; ";
    }
    // Drops the final "; " of the joined failures.
    if (!failures.empty()) return Error::New(failures.substr(0, failures.size() - 2));
    seen_ = "all exited 0; a reaches the internet as itself";
    return {};
  }

  // Prints the last 25 lines of each daemon's log that exists; Run calls this only after a failure
  // that was not caused by a stop.
  void PrintLogTails() {
    for (auto& n : nodes_) {
      if (n.dir.empty()) continue;
      out_ << "---- " << n.host() << " log (last lines)\n" << Tail(n.log(), 25);
    }
    out_.flush();
  }

  // Teardown runs in reverse dependency order: daemons, then the internet servers and fixtures in
  // the wan, then the node namespaces and folders, then the wan itself. The TURN server's folder
  // goes last. Daemons that survive the shared grace period are killed. This also runs after a
  // partial Setup, because every step checks for null pointers or pid <= 0.
  void Cleanup() {
    // The daemons all at once, with one grace period: SIGTERM, then SIGKILL for any still there.
    for (auto& n : nodes_) {
      if (n.pid > 0) ::kill(n.pid, SIGTERM);
    }
    const auto grace = Clock::now() + kStopLimit;
    for (auto& n : nodes_) {
      // One deadline for all daemons; the remaining time can be negative and is clamped to 0 ms,
      // so a late daemon gets only a non-blocking reap.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace - Clock::now());
      if (n.pid > 0 && testsupport::ReapWithin(n.pid, std::max(left, 0ms))) n.pid = -1;
    }
    for (auto& n : nodes_) {
      if (n.pid > 0) {
        out_ << n.host() << " did not exit within 5 s of SIGTERM; killed" << std::endl;
        ::kill(n.pid, SIGKILL);
        testsupport::ReapWithin(n.pid, kStopLimit);
      }
      // pid is cleared even when the reap after SIGKILL failed, so nothing is signalled twice.
      n.pid = -1;
    }
    // The servers are destroyed while wan_ still exists, so their threads end and their sockets
    // close before the namespace goes.
    dns_.reset();
    http_.reset();
    coord_.reset();
    relay_.reset();
    for (auto& n : nodes_) {
      n.ns.reset();
      std::error_code ec;
      if (!n.dir.empty()) std::filesystem::remove_all(n.dir, ec);
    }
    nodes_.clear();
    wan_.reset();
    turnDir_.reset();
  }

  // Held by reference; RunScenario keeps the Programs and the stream alive for as long as the
  // Scenario exists.
  const Programs& p_;
  std::ostream& out_;
  Options opt_;
  std::string relayAddr_;
  types::Key coordKey_;
  // Authority keys in base64, with opt_.authority.
  std::string authoritySeed_, authorityPQKey_, verifyKey_, verifyPQKey_;
  std::unique_ptr<Netns> wan_;
  std::vector<Node> nodes_;
  std::unique_ptr<testsupport::Child> relay_, coord_;
  std::unique_ptr<testsupport::TempDir> turnDir_;
  std::unique_ptr<InternetHTTP> http_;
  std::unique_ptr<InternetDNS> dns_;
  // Set by the first successful Spawn; Run performs step 7 only when this is true.
  bool started_ = false;
  // The success note of the step in progress, read by Run's run lambda and then cleared.
  std::string seen_;
};

}  // namespace

// A run is ok when nothing was missing and no step failed; a report with no steps and no
// unavailable reason counts as ok.
bool Report::ok() const { return unavailable.empty() && firstFailure() == nullptr; }

const StepResult* Report::firstFailure() const {
  for (const auto& s : steps) {
    if (!s.ok) return &s;
  }
  return nullptr;
}

// The program paths are fixed when the code is built; the fields are in the order Programs
// declares them.
Programs BuiltPrograms() {
  return Programs{QV_DEMO_QUORVALEND, QV_DEMO_RELAY, QV_DEMO_COORD, QV_DEMO_TOOL_FOLDER,
                  QV_DEMO_QUORVALEN};
}

// Returns the first missing prerequisite, in this order: namespace support, command-line tools,
// turnserver, the built programs (which must be executable), and the tool folder's standin/mode
// file (which must be readable). An empty string means the scenario can run.
std::string UnavailableReason(const Programs& p) {
  if (std::string why = testsupport::NetnsUnavailableReason(); !why.empty()) return why;
  for (const char* tool : {"nft", "curl", "ping", "dig"}) {
    if (testsupport::SystemTool(tool).empty()) {
      return std::string(tool) + " is not installed; run scripts/bootstrap";
    }
  }
  if (testsupport::SystemTool("turnserver").empty()) {
    return "turnserver (Debian coturn) is not installed; run scripts/bootstrap";
  }
  for (const std::string* path : {&p.quorvalend, &p.relay, &p.coord, &p.quorvalen}) {
    if (::access(path->c_str(), X_OK) != 0) return *path + " is not built";
  }
  if (::access((p.tool_folder + "/standin/mode").c_str(), R_OK) != 0) {
    return "the tool folder " + p.tool_folder + " is not built";
  }
  return "";
}

// When a prerequisite is missing, no steps run and report.unavailable holds the reason, so
// Report::ok is false.
Report RunScenario(const Programs& programs, std::ostream& out, const Options& options) {
  Report report;
  report.unavailable = UnavailableReason(programs);
  if (!report.unavailable.empty()) return report;
  const auto start = Clock::now();
  {
    Scenario s(programs, out);
    report = s.Run(options);
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return report;
}

std::string SummaryTable(const Report& report) {
  // 22 spaces, the width of the STEP, RESULT and S columns, so each detail line starts under the
  // step name.
  const std::string under(6 + 8 + 8, ' ');  // below WHAT
  std::ostringstream t;
  t << std::left << std::setw(6) << "STEP" << std::setw(8) << "RESULT" << std::setw(8) << "S"
    << "WHAT / SEEN\n";
  for (const auto& s : report.steps) {
    t << std::left << std::setw(6) << s.number << std::setw(8) << (s.ok ? "ok" : "FAILED")
      << std::setw(8) << std::fixed << std::setprecision(1) << s.seconds << s.name << "\n";
    if (!s.detail.empty()) t << under << s.detail << "\n";
  }
  // The total row spans the STEP and RESULT columns, so the total lines up under the per-step S
  // column.
  t << std::left << std::setw(6 + 8) << "total" << std::setw(8) << std::fixed
    << std::setprecision(1) << report.seconds << "clean-up included\n";
  return t.str();
}

// Names the part of the daemon each step number exercises; numbers outside 0 to 9 yield an empty
// view.
std::string_view StepNeeds(int number) {
  switch (number) {
    case 0:
    case 1:
      return "nothing of the daemon (the demo's own set-up)";
    case 2:
      return "the daemon's run loop, control session and network-map application with "
             "post-quantum sessions";
    case 3:
      return "direct paths and the relay fallback (path types, relay switching), read through "
             "quorvalen";
    case 4:
      return "exit selection through quorvalen, exit readiness, the kill switch and tunnel DNS";
    case 5:
      return "failing closed and recovering the exit path";
    case 6:
      return "the status record and quorvalen's status table";
    case 7:
      return "the daemon's teardown on SIGTERM";
    case 8:
    case 9:
      return "what the test's own step checks, through quorvalen";
    default:
      return "";
  }
}

}  // namespace qv::demo
