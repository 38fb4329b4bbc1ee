#include "internal/netguard/enforcer.h"
#include "platform/base/mutex.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/atomicfile/atomicfile.h"
#include "platform/base/bytes.h"
#include "platform/base/quote.h"

namespace qv::netguard {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void RemoveIgnoringErrors(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

DarwinEnforcer::DarwinEnforcer(std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools,
                               std::string run_dir)
    : log_(logger ? std::move(logger) : log::Logger::Stderr()),
      tools_(tools),
      run_dir_(std::move(run_dir)) {}

std::string DarwinEnforcer::RunFile(std::string_view name) const {
  std::string path = run_dir_;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

DarwinEnforcer::Ran DarwinEnforcer::Pfctl(std::vector<std::string> args) {
  proc::Command cmd{.path = std::string(kPfctlPath), .args = std::move(args)};
  cmd.check_exit = false;
  auto out = tools_.Run(Background(), cmd);
  if (!out.ok()) return {out.error(), {}};
  return {proc::StatusError(*out), std::move(out->output)};
}

bool DarwinEnforcer::RestoreNeededLocked() const {
  return cur_.Enabled || Exists(RunFile(kRuleFileName)) || Exists(RunFile(kLegacyRuleFileName));
}

void DarwinEnforcer::restoreLocked() {
  (void)Pfctl({"-f", std::string(kSystemRules)});
  const std::string marker = RunFile(kMarkerFileName);
  if (weEnabledPf_ || Exists(marker)) {
    (void)Pfctl({"-d"});
    weEnabledPf_ = false;
    RemoveIgnoringErrors(marker);
  }
  RemoveIgnoringErrors(RunFile(kRuleFileName));
  RemoveIgnoringErrors(RunFile(kLegacyRuleFileName));
}

Error DarwinEnforcer::Apply(const Policy& p) {
  // The name is pasted into rule text, where anything but a plain name could add rules.
  if (p.Enabled && !p.TunnelInterface.empty() && !validInterfaceName(p.TunnelInterface)) {
    return Error::New(StrCat("netguard: invalid tunnel interface name ", Quote(p.TunnelInterface)));
  }
  qv::MutexLock lock(mu_);
  if (Exists(RunFile(kLegacyRuleFileName))) restoreLocked();

  // The rule set in force says this already; loading it again would only cost pfctl runs on
  // every re-application.
  if (p.Enabled && p == cur_ && Exists(RunFile(kRuleFileName))) return Error();

  if (!p.Enabled) {
    if (RestoreNeededLocked()) restoreLocked();
    cur_ = p;
    return Error();
  }

  const std::string rules = RunFile(kRuleFileName);
  QV_RETURN_IF_ERROR(atomicfile::WriteFile(rules, RenderPF(p)));

  // pf keeps the rule set it had, so the file goes back to that one and Current stays.
  auto keep_previous = [&]() QV_REQUIRES(mu_) {
    if (cur_.Enabled) {
      (void)atomicfile::WriteFile(rules, RenderPF(cur_));
    } else {
      RemoveIgnoringErrors(rules);
    }
  };

  // Only a filter that reports itself off is switched on, so a restore never switches off a
  // filter that the system or the user runs. Rules loaded into a filter that stays off enforce
  // nothing, so a refused switch-on fails the arming.
  if (Pfctl({"-s", "info"}).output.find("Status: Disabled") != std::string::npos) {
    Ran enable = Pfctl({"-E"});
    if (!enable.err.ok()) {
      keep_previous();
      return Error::New(
          StrCat("netguard: pfctl enable: ", enable.err.message(), ": ", enable.output));
    }
    weEnabledPf_ = true;
    Error e = atomicfile::CreateExclusive(RunFile(kMarkerFileName), std::string_view());
    if (!e.ok() && !e.IsErrno(EEXIST)) {
      log_->Warn("killswitch: persist pf-enabled marker failed", {log::Err(e)});
    }
  }

  Ran load = Pfctl({"-f", rules});
  if (!load.err.ok()) {
    keep_previous();
    return Error::New(StrCat("netguard: pfctl load: ", load.err.message(), ": ", load.output));
  }
  cur_ = p;
  log_->Info("killswitch: pf ruleset applied", {{"tunnelEndpoints", p.TunnelEndpoints.size()}});
  return Error();
}

Error DarwinEnforcer::Clear() {
  qv::MutexLock lock(mu_);
  if (RestoreNeededLocked()) restoreLocked();
  cur_ = Policy{};
  return Error();
}

Policy DarwinEnforcer::Current() {
  qv::MutexLock lock(mu_);
  return cur_;
}

std::unique_ptr<DarwinEnforcer> NewEnforcer(std::shared_ptr<log::Logger> logger,
                                            proc::CommandRunner& tools, std::string run_dir) {
  return std::make_unique<DarwinEnforcer>(std::move(logger), tools, std::move(run_dir));
}

}  // namespace qv::netguard
