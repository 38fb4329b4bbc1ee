#include "internal/netguard/enforcer.h"
#include "platform/base/mutex.h"

namespace qv::netguard {

StubEnforcer::StubEnforcer(std::shared_ptr<log::Logger> logger)
    : log_(logger ? std::move(logger) : log::Logger::Stderr()) {}

Error StubEnforcer::Apply(const Policy& p) {
  qv::MutexLock lock(mu_);
  cur_ = p;
  log_->Info("killswitch: policy applied (stub)", {{"enabled", p.Enabled},
                                                   {"allowCIDRs", p.AllowCIDRs.size()},
                                                   {"tunnelEndpoints", p.TunnelEndpoints.size()}});
  return Error();
}

Error StubEnforcer::Clear() {
  qv::MutexLock lock(mu_);
  cur_ = Policy{};
  log_->Info("killswitch: cleared (stub)");
  return Error();
}

Policy StubEnforcer::Current() {
  qv::MutexLock lock(mu_);
  return cur_;
}

std::unique_ptr<StubEnforcer> NewStubEnforcer(std::shared_ptr<log::Logger> logger) {
  return std::make_unique<StubEnforcer>(std::move(logger));
}

}  // namespace qv::netguard
