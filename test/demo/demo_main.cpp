// qv-demo: the three-node mesh demo as a program (run as root; see the README).
//
// SIGINT, SIGTERM and SIGHUP stop it: they are blocked in every thread from the start and taken
// by one thread with sigwait, which only ends the run's context. The scenario's waits and
// children stop, and the main thread removes everything through the scenario's own clean-up,
// then exits with 128 + the signal.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>

#include "platform/base/context.h"
#include "test/demo/scenario.h"

namespace {

class StopSignals {
 public:
  // Before any other thread or child exists, so that all of them inherit the mask (children
  // start with an empty one).
  StopSignals() {
    const sigset_t set = Set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { Take(); });
  }
  ~StopSignals() {
    // Wakes the thread with one of its signals; one that really arrives now finds the demo
    // finished, with nothing left to remove.
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const qv::Context& ctx() const { return stop_.ctx; }
  // The first signal taken, or 0.
  int signal() const { return signal_.load(); }

 private:
  static sigset_t Set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
  }

  static void Say(const std::string& text) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  }

  void Take() {
    const sigset_t set = Set();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (done_.load()) return;
      const std::string name = sigabbrev_np(sig) ? std::string("SIG") + sigabbrev_np(sig) : "";
      if (int first = 0; signal_.compare_exchange_strong(first, sig)) {
        Say("\nqv-demo: " + name + ": stopping, then removing everything the demo made\n");
        stop_.cancel();
      } else {
        // Removing half of it would leave the rest behind.
        Say("qv-demo: " + name + " ignored: still removing what the demo made\n");
      }
    }
  }

  qv::CancelContext stop_ = qv::WithCancel(qv::Background());
  std::atomic<int> signal_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int main() {
  StopSignals signals;
  const qv::demo::Programs programs = qv::demo::BuiltPrograms();
  qv::demo::Options options;
  options.stop = signals.ctx();
  const qv::demo::Report report = qv::demo::RunScenario(programs, std::cout, options);
  if (!report.unavailable.empty()) {
    std::cerr << "qv-demo: cannot run here: " << report.unavailable << "\n";
    return 77;
  }
  std::cout << "\n" << qv::demo::SummaryTable(report);
  if (const int sig = signals.signal(); sig != 0) {
    std::cout << "qv-demo: interrupted by SIG" << sigabbrev_np(sig) << "; cleaned up\n";
    return 128 + sig;
  }
  if (const qv::demo::StepResult* f = report.firstFailure()) {
    std::cout << "qv-demo: step " << f->number << " failed: " << f->detail << "\n";
    return 1;
  }
  std::cout << "qv-demo: all steps passed\n";
  return 0;
}
