// The three-node mesh demo: a "wan" namespace with the coordinator, the relay, a STUN server and
// a small "internet" (an HTTP server that names its caller and a DNS responder), and three Macs
// a, b and c on its bridge, each running quorvalend with the stand-in tools in translate mode.
// c cannot reach a over UDP, so a and c meet through the relay; b is the exit a selects.
// Everything lives in namespaces made for the run and goes away with it, also on failure.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qv::demo {

// The programs of the build tree the demo runs.
struct Programs {
  std::string quorvalend;
  std::string relay;        // qv-fixture-relay
  std::string coord;        // qv-fixture-coord
  std::string tool_folder;  // the build's tool folder, copied for each node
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
  bool ok() const;
  // The first step that failed; null when none did.
  const StepResult* firstFailure() const;
};

// Why the demo cannot run on this machine (root, TUN, namespaces, nft, coturn, dig, curl, ping,
// the programs), or "".
std::string UnavailableReason(const Programs& programs);

// Runs the steps in order, writing progress, each node's status table and the summary to out.
// A failing step ends the run, except the last (stopping the daemons), which always runs once
// they were started.
Report RunScenario(const Programs& programs, std::ostream& out);

// "step  result  s" lines.
std::string SummaryTable(const Report& report);

// What a step relies on the daemon for, so a failure names the missing piece.
std::string_view StepNeeds(int number);

}  // namespace qv::demo
