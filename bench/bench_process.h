// Pieces the whole-program benchmarks share: waits that a stop signal ends, numbers from the
// environment, and a process's resident memory and processor time from /proc.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "test/support/netns.h"

namespace qv::bench {

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Set by SIGINT or SIGTERM: every wait below ends early, so the run unwinds and removes what it
// made.
inline volatile sig_atomic_t gStop = 0;
inline void OnStop(int) { gStop = 1; }

inline Error Interrupted() { return Error::New("interrupted", ErrorKind::kCanceled); }

// Sleeps for d unless a stop comes first; false when it did.
inline bool Nap(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + d;
  while (!gStop && Clock::now() < end)
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(20), end - Clock::now()));
  return !gStop;
}

inline double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return end && *end == '\0' && d > 0 ? d : fallback;
}

// VmRSS of /proc/PID/status in KiB; -1 when it cannot be read.
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// utime + stime of /proc/PID/stat in seconds; -1 when it cannot be read.
inline double CpuSeconds(pid_t pid) {
  // Through rdbuf(): a read of an exited process's file fails with ESRCH, which this turns into
  // an empty text where an istreambuf_iterator would throw.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  // The command name may hold spaces; the fields after it are counted from its ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

inline double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// Ties SIGINT and SIGTERM to gStop, and says why a benchmark that needs root and network
// namespaces cannot run here: "" when it can.
inline std::string StartNamespaceBench() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (::geteuid() != 0) return "needs root for network namespaces";
  return qv::testsupport::NetnsUnavailableReason();
}

}  // namespace qv::bench
