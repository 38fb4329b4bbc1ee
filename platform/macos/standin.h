// qv-macos: one program standing in for the macOS tools the daemon runs, reached through a tool
// folder whose macOS paths (sbin/route, sbin/ifconfig, ...) are links to it. argv[0] names the
// tool and, before it, the folder. Settings live in the folder, never in the environment, so
// parallel tests each have their own:
//   standin/mode         "record" or "translate"
//   standin/script.json  {"rules": [{"argv" | "argv_prefix": [...], "times": n,
//                                    "stdout": "...", "stderr": "...", "exit": n}, ...]}
//   standin/log.jsonl    one line per call: {"tool", "args", "stdin", "rule", "exit"[, "refused"]
//                        [, "ip": [{"path", "args", "exit", "output"}, ...]]}: the ip (or nft)
//                        commands run; for route, the ip command each rtnetlink request stands
//                        for (path "rtnetlink") and what that command would have answered
//   standin/refused      one line per refused call: {"tool", "args", "reason"}
//   standin/state/       tool state, per namespace
// Record mode answers from the first rule whose argv equals the call (macOS path, then the
// arguments) or whose argv_prefix begins it, and whose times are not used up; it never touches
// the system. Translate mode answers a call that a rule fits the same way (to inject faults) and
// carries every other out, in a Mac's words: route's in-process over rtnetlink (side by side, one
// process per call), the other tools' with ip and nft (one at a time); it refuses to run at all in
// the host's network namespace. In either mode a
// tool that keeps state instead answers calls no rule takes from standin/state (ioreg:
// standin/state/IOPlatformUUID). Every mode is strict: a form the daemon never issues is refused.
#pragma once

namespace qv::macos {

// Exit statuses of the stand-in itself.
inline constexpr int kExitUnknownTool = 2;     // argv[0] names no tool below a folder
inline constexpr int kExitBadSetup = 96;       // bad mode or script, unwritable log
inline constexpr int kExitRefused = 97;        // a form the daemon never issues
inline constexpr int kExitNoRule = 98;         // record mode found no rule
inline constexpr int kExitHostNamespace = 99;  // translate mode outside a test's namespace

int StandInMain(int argc, char** argv);

}  // namespace qv::macos
