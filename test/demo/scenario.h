// The three-node mesh demo: a "wan" namespace with the coordinator, the relay, a STUN server and
// a small "internet" (an HTTP server that names its caller and a DNS responder), and three Macs
// a, b and c on its bridge, each running quorvalend with the stand-in tools in translate mode.
// c cannot reach a over UDP, so a and c meet through the relay; b is the exit a selects.
// Everything lives in namespaces made for the run and goes away with it, also on failure.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/types/records.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace qv::demo {

// The small "internet" in the wan namespace.
inline constexpr const char* kInternetHTTP = "203.0.113.10";  // names its caller
inline constexpr const char* kInternetDNS = "203.0.113.53";   // answers kInternetName
inline constexpr const char* kInternetName = "inet.test";

// The programs of the build tree the demo runs.
struct Programs {
  std::string quorvalend;
  std::string relay;        // qv-fixture-relay
  std::string coord;        // qv-fixture-coord
  std::string tool_folder;  // the build's tool folder, copied for each node
  std::string quorvalen;    // the client through which the steps read status and choose the exit
};
Programs BuiltPrograms();

struct StepResult {
  int number = 0;
  std::string name;
  bool ok = false;
  std::string detail;  // what failed, or what was seen
  double seconds = 0;
};

struct Report {
  std::string unavailable;  // why the demo could not run here; "" when it ran
  std::vector<StepResult> steps;
  double seconds = 0;  // the whole run, clean-up included
  bool ok() const;
  // The first step that failed; null when none did.
  const StepResult* firstFailure() const;
};

// What one run of the command-line client left.
struct ClientRun {
  int status = -1;     // its exit status; -1 when a signal ended it
  std::string output;  // standard output and error, interleaved
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The running mesh as an extra step sees it; nodes are named "a", "b" and "c".
class Mesh {
 public:
  virtual ~Mesh() = default;
  // The path of the node's local API socket.
  virtual std::string Socket(const std::string& node) = 0;
  // The built quorvalen in the node's namespace, QUORVALEN_SOCKET naming the node's socket and
  // env added to the environment.
  virtual Result<ClientRun> Quorvalen(const std::string& node, const std::vector<std::string>& args,
                                      const EnvVars& env = {}) = 0;
  // A program in the node's namespace; its combined output, an error when it fails.
  virtual Result<std::string> Run(const std::string& node, const std::string& program,
                                  const std::vector<std::string>& args) = 0;
  // The coordinator's view of the mesh (nodes and post-quantum sessions).
  virtual Result<types::Netmap> CoordState() = 0;
  // POSTs body to the coordinator's /fixture/<route> (route may hold a query); the answer.
  virtual Result<std::string> CoordAdmin(const std::string& route,
                                         const std::string& body = "") = 0;
  // Stops the coordinator and starts a fresh one with empty state (no nodes, no sessions) on the
  // same address, with the same key, relays and authority; its versions continue above the old
  // one's, and a node registering again gets its old mesh address.
  virtual Error RestartCoordinator() = 0;
  // Refuses the node's connections to the coordinator, as a stopped server would, or admits them
  // again.
  virtual Error SetCoordinatorReachable(const std::string& node, bool reachable) = 0;

  // The node's address on its uplink.
  virtual std::string UplinkIP(const std::string& node) = 0;
  virtual std::string StateDir(const std::string& node) = 0;
  // What the node's daemon has logged in its current run.
  virtual std::string Log(const std::string& node) = 0;
  // SIGTERM; fails unless the daemon exits 0 within 5 s.
  virtual Error StopNode(const std::string& node) = 0;
  // Starts the node's daemon again with the same options and state.
  virtual Error StartNode(const std::string& node) = 0;

  // Packets the node has sent out of its uplink since the mesh came up to anything but the
  // coordinator, the relay, the STUN server and the nodes' WireGuard endpoints (ICMP errors to a
  // node's uplink address included); link-local IPv6 and non-IP frames are not counted.
  // Meaningful for a node that is not an exit.
  virtual Result<uint64_t> StrayPackets(const std::string& node) = 0;

  // Runs fn on a thread inside the node's namespace, so the sockets and threads it makes live
  // there; returns once fn has.
  virtual void InNamespace(const std::string& node, const std::function<void()>& fn) = 0;
};

// A step a test adds to the demo's own; it is reported under its name.
struct ExtraStep {
  std::string name;
  std::function<Error(Mesh&)> run;
};

struct Options {
  // Steps 0 to last_step run (the demo runs all six); stopping the daemons always follows.
  int last_step = 6;
  // The coordinator signs node records as an authority, and the daemons verify them.
  bool authority = false;
  // Options added to a node's daemon command line, by node ("a" -> {"-gui", "127.0.0.1:8088"});
  // restarts keep them.
  std::map<std::string, std::vector<std::string>> daemon_flags;
  std::optional<ExtraStep> while_running;  // after last_step, numbered 8
  std::optional<ExtraStep> after_stop;     // once the daemons stopped, numbered 9
  // Once it is done, the step under way stops at its next wait, request or program it runs (a
  // fixture that is starting is ended) and is reported as interrupted; no further step runs,
  // stopping the daemons (step 7) neither, and everything is removed as after a failure.
  Context stop;
};

// Polls cond every interval until it holds, or fails naming what did not happen within limit
// (with the last state cond wrote).
Error WaitFor(std::chrono::milliseconds limit, std::chrono::milliseconds every,
              const std::string& what, const std::function<bool(std::string& last)>& cond);

// Why the demo cannot run on this machine (root, TUN, namespaces, nft, coturn, dig, curl, ping,
// the programs), or "".
std::string UnavailableReason(const Programs& programs);

// Runs the steps in order, writing progress, each node's status table and the summary to out.
// A failing step ends the run, except stopping the daemons, which always runs once they were
// started (unless the run was stopped).
Report RunScenario(const Programs& programs, std::ostream& out, const Options& options = {});

// "step  result  s  what" lines, each with what the step saw (or why it failed) below it, and the
// run's total time.
std::string SummaryTable(const Report& report);

// What a step relies on the daemon for, so a failure names the missing piece.
std::string_view StepNeeds(int number);

}  // namespace qv::demo
