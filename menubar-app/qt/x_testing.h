// Real X for the tests that need a window manager's or a tray host's view: a private Xvfb on a
// display number nobody uses, and helper programs started and stopped by their process id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::app::qt::testing {

// Starts args[0] (looked up in PATH) with its output discarded; -1 when it cannot start.
pid_t spawnQuiet(const std::vector<std::string>& args);
// SIGTERM to pid, then waits for it; pid becomes -1. Nothing when pid is not positive.
void stopProcess(pid_t& pid);
bool pathExists(const std::string& path);

// An Xvfb of its own (1280x800, no TCP), up once its socket exists; stopped when destroyed.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Why it is not up ("" once it is).
  const std::string& error() const { return error_; }
  // ":N"
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace qv::app::qt::testing
