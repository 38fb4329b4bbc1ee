/*
 * Locates helper binaries and runs a peer program on a background thread until it is cancelled.
 * The constructor starts proc::Run under a cancellable context. Stop cancels and joins, after
 * which Output and Exited read what the thread stored under mu_.
 */
#include "test/support/peer_process.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace qv::testsupport {

namespace fs = std::filesystem;

std::string SourceDir() {
  const char* root = std::getenv("QV_SOURCE_DIR");
  // Without QV_SOURCE_DIR the current directory is taken.
  return fs::absolute(root != nullptr ? root : ".").lexically_normal().string();
}

std::string BunPath() {
  // The platform package holds the binary until the bun package's install script moves it to
  // bun/bin/bun.exe, which is a small placeholder when install scripts did not run.
  std::string peers = SourceDir() + "/test/peers/node_modules";
  for (const char* rel : {"/@oven/bun-linux-x64/bin/bun", "/@oven/bun-linux-x64-baseline/bin/bun",
                          "/bun/bin/bun.exe"}) {
    std::string p = peers + rel;
    // Candidates are tried in order and the first executable one wins.
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string SystemTool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    std::string p = dir + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

PeerProcess::PeerProcess(proc::Command cmd) : cancel_(WithCancel(Background())) {
  // check_exit is turned off so a non-zero exit of the peer is not treated as a failed run.
  cmd.check_exit = false;
  // cmd is copied into the thread; cancel_ is declared before thread_, so it is built before the
  // thread reads cancel_.ctx.
  thread_ = std::thread([this, cmd] {
    auto out = proc::Run(cancel_.ctx, cmd);
    qv::MutexLock lock(mu_);
    output_ = out.ok() ? out->output : out.error().message();
    exited_ = true;
  });
}

PeerProcess::~PeerProcess() { Stop(); }

void PeerProcess::Stop() {
  cancel_.cancel();
  // A second Stop finds the thread already joined and only cancels again.
  if (thread_.joinable()) thread_.join();
}

std::string PeerProcess::Output() {
  qv::MutexLock lock(mu_);
  return output_;
}

bool PeerProcess::Exited() {
  qv::MutexLock lock(mu_);
  return exited_;
}

std::string PeerProcess::WaitForPortFile(const fs::path& port_file, Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms and gives up early once the peer has exited.
  while (std::chrono::steady_clock::now() < until && !Exited()) {
    std::ifstream in(port_file);
    std::string port;
    if (in >> port) return "127.0.0.1:" + port;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

}  // namespace qv::testsupport
