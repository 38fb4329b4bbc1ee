// The kill switch: an Enforcer makes the packet filter drop every outgoing packet a Policy does
// not allow, and gives the system its own rules back when cleared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netguard/policy.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/log/logger.h"
#include "platform/proc/runner.h"

namespace qv::netguard {

inline constexpr std::string_view kPfctlPath = "/sbin/pfctl";
// The system's own rule set, loaded again on restore; only pfctl reads it.
inline constexpr std::string_view kSystemRules = "/etc/pf.conf";
inline constexpr std::string_view kDefaultRunDir = "/var/run";
// In the run folder: the armed rule text, the marker saying that this system switched pf on
// (it outlives the process, so a later run still switches pf off), and an earlier release's
// rule file, whose presence always triggers a restore.
inline constexpr std::string_view kRuleFileName = "quorvalen-killswitch.pf.conf";
inline constexpr std::string_view kMarkerFileName = "quorvalen-pf-enabled";
inline constexpr std::string_view kLegacyRuleFileName = "qvn-killswitch.pf.conf";

class Enforcer {
 public:
  virtual ~Enforcer() = default;
  virtual Error Apply(const Policy& p) = 0;
  // Never fails.
  virtual Error Clear() = 0;
  virtual Policy Current() = 0;
};

// The packet-filter enforcer. One lock orders Apply, Clear and Current and is held across every
// pfctl run and file step of a call. Nothing is restored at construction: rules left by an
// earlier process stay until the first Apply or Clear.
class DarwinEnforcer final : public Enforcer {
 public:
  DarwinEnforcer(std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools,
                 std::string run_dir);

  Error Apply(const Policy& p) override;
  Error Clear() override;
  Policy Current() override;

 private:
  struct Ran {
    Error err;  // "exit status N", or the runner's own error
    std::string output;
  };
  Ran Pfctl(std::vector<std::string> args);
  bool RestoreNeededLocked() const QV_REQUIRES(mu_);
  void restoreLocked() QV_REQUIRES(mu_);
  std::string RunFile(std::string_view name) const;

  std::shared_ptr<log::Logger> log_;
  proc::CommandRunner& tools_;
  const std::string run_dir_;

  qv::Mutex mu_;
  Policy cur_ QV_GUARDED_BY(mu_);
  bool weEnabledPf_ QV_GUARDED_BY(mu_) = false;
};

// The log-only enforcer: records the policy and logs it; runs nothing, touches no file.
class StubEnforcer final : public Enforcer {
 public:
  explicit StubEnforcer(std::shared_ptr<log::Logger> logger);

  Error Apply(const Policy& p) override;
  Error Clear() override;
  Policy Current() override;

 private:
  std::shared_ptr<log::Logger> log_;
  qv::Mutex mu_;
  Policy cur_ QV_GUARDED_BY(mu_);
};

// tools runs pfctl by its macOS path (a ToolRunner over the real root on a Mac) and must
// outlive the enforcer; the state files live in run_dir. A null logger is the process's
// default (standard error).
std::unique_ptr<DarwinEnforcer> NewEnforcer(std::shared_ptr<log::Logger> logger,
                                            proc::CommandRunner& tools,
                                            std::string run_dir = std::string(kDefaultRunDir));
std::unique_ptr<StubEnforcer> NewStubEnforcer(std::shared_ptr<log::Logger> logger);

}  // namespace qv::netguard
