// The daemon program: the command line and environment become the daemon's configuration, checked
// before anything is built; then the daemon runs with its local API until SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/netguard/enforcer.h"
#include "internal/wgengine/engine.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/log/logger.h"
#include "platform/proc/runner.h"

namespace qv::quorvalend {

// Reached by host name, never contacted by a test (tests pass -stun=).
inline constexpr std::string_view kDefaultSTUNServer = "stun.cloudflare.com:3478";
inline constexpr std::string_view kDefaultCoordURL = "http://127.0.0.1:8080";
// Used while an exit is active when -tunnel-dns is not given and the name server runs.
inline constexpr std::string_view kDefaultTunnelDNS = "1.1.1.1:53";
inline constexpr std::string_view kDefaultDNSAddr = "127.0.0.1:53";

// The context the daemon runs in; release stops whatever cancels it (the signal handlers).
struct RunContext {
  Context ctx;
  std::function<void()> release;
};

// What the program takes from its host; tests replace each piece.
struct MainDeps {
  std::function<const char*(const char*)> getenv;
  std::function<std::string()> hostname;  // "" when the name cannot be read
  // Whether the process runs as root; null: not checked.
  std::function<bool()> is_root;
  std::ostream* usage_out = nullptr;  // the parser's complaints and the usage text
  std::shared_ptr<log::Sink> log_sink;
  const Clock* log_clock = nullptr;  // stamps log lines; the real clock when null
  // The tool folder that every platform tool is run below; the kill switch keeps its files in
  // its var/run.
  std::string tool_root;
  std::function<std::shared_ptr<wgengine::Engine>(std::shared_ptr<log::Logger> logger,
                                                  proc::CommandRunner& tools)>
      new_engine;
  std::function<std::shared_ptr<netguard::Enforcer>(
      std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools, std::string run_dir)>
      new_enforcer;
  // Runs on the finished configuration just before the daemon is made from it.
  std::function<void(daemon::Config&)> complete_config;
  std::function<RunContext()> run_context;
};

// Runs the program with argv (argv[0] is the program's name as invoked); returns the exit
// status: 0 after a normal stop or a help request, 1 for a failure, 2 for a bad command line.
int RunMain(const std::vector<std::string>& argv, MainDeps deps);

// The process's own: its environment, host name, standard error, the platform's tool folder, the
// real engine and kill switch, and a run context cancelled by SIGINT and SIGTERM.
MainDeps RealDeps();

// A context cancelled when SIGINT or SIGTERM arrives; release restores the default handling.
RunContext SignalRunContext();

// The pieces, for tests.

// Blank after trimming: none; else the comma-separated pieces, trimmed, empty ones dropped.
std::vector<std::string> splitCSV(std::string_view s);
// The user configuration folder joined with "quorvalen" (HOME/Library/Application Support),
// else TMPDIR (or /tmp) joined with "quorvalen".
std::string defaultStateDir(const std::function<const char*(const char*)>& getenv);

}  // namespace qv::quorvalend
