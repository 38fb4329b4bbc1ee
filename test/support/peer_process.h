// Independent peer programs that interop tests start on loopback: where they are installed, and
// a process handle that ends the peer when the test is done.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/proc/command.h"

namespace qv::testsupport {

// The source root (QV_SOURCE_DIR, set by CTest for every test), absolute.
std::string SourceDir();
// The Bun binary installed by `npm ci --prefix test/peers`, or "" when it is not installed.
std::string BunPath();
// An executable found in the usual system folders ("/usr/bin/node"), or "".
std::string SystemTool(const std::string& name);

// A peer process run until the object is destroyed; its process group is killed then.
class PeerProcess {
 public:
  explicit PeerProcess(proc::Command cmd);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Everything the peer wrote so far is known only once it exited; until then "".
  std::string Output();
  bool Exited();
  // Ends the peer now (its process group) and waits for it, so Output() holds all it wrote.
  // Idempotent; the destructor does the same.
  void Stop();

  // Waits until the peer writes a port number into port_file (written whole, then renamed),
  // and returns "127.0.0.1:<port>"; "" when the peer exits or limit passes first.
  std::string WaitForPortFile(const std::filesystem::path& port_file,
                              Duration limit = std::chrono::seconds(20));

 private:
  CancelContext cancel_;
  std::thread thread_;
  qv::Mutex mu_;
  std::string output_;
  bool exited_ = false;
};

}  // namespace qv::testsupport
