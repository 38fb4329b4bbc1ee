// What a daemon under test is made with: a state folder, the ioreg stand-in in record mode, a
// fake clock, a captured log and a host-name lookup that counts its calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/daemon.h"
#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/log/logger.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/proc/runner.h"
#include "test/support/daemon_fakes.h"
#include "test/support/temp_dir.h"

namespace qv::daemon::daemontest {

// Answers from a table, never from a real resolver; a host not in it does not resolve.
class CountingLookup {
 public:
  void Set(std::string host, Result<std::vector<net::IPAddr>> answer) {
    qv::MutexLock lock(mu_);
    answers_.insert_or_assign(std::move(host), std::move(answer));
  }
  int Calls(const std::string& host) const {
    qv::MutexLock lock(mu_);
    auto it = calls_.find(host);
    return it == calls_.end() ? 0 : it->second;
  }
  HostLookup Func() {
    return [this](const Context&, std::string_view host) -> Result<std::vector<net::IPAddr>> {
      qv::MutexLock lock(mu_);
      ++calls_[std::string(host)];
      auto it = answers_.find(std::string(host));
      if (it == answers_.end()) return Error::New("lookup " + std::string(host) + ": no such host");
      return it->second;
    };
  }

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, Result<std::vector<net::IPAddr>>> answers_;
  std::map<std::string, int> calls_;
};

struct Host {
  testsupport::TempDir state;
  macos::testing::ToolFolder tools;
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  FakeClock clock;
  CountingLookup lookup;
  proc::RealRunner real;
  testsupport::RecordingLegacyProber legacyProbes;

  Host() { tools.SetPlatformUUID("6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4"); }

  Config Base() {
    Config cfg;
    cfg.CoordURL = "https://coord.example.test";
    cfg.StateDir = state.path();
    cfg.Logger = std::make_shared<log::Logger>(sink);
    cfg.clock = &clock;
    cfg.tools = std::make_shared<proc::ToolRunner>(tools.root(), real);
    cfg.lookupHost = lookup.Func();
    cfg.legacyProbe = legacyProbes.Func();  // never a real disco ping from a unit test
    return cfg;
  }

  // The log lines that contain with.
  std::vector<std::string> Lines(std::string_view with) const {
    std::vector<std::string> out;
    for (const std::string& l : sink->Lines()) {
      if (l.find(with) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

}  // namespace qv::daemon::daemontest
