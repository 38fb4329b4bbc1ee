/*
 * A resolver fake that adds each call, prefixed with "resolver.", to an optional shared log and
 * keeps the installed server. It lets a test arm one-shot failures and a hook that runs at the
 * start of Restore.
 */
#include "test/support/recording_resolver.h"

#include <utility>

namespace qv::testsupport {

void RecordingResolver::record(std::string entry) {
  // With no log set, calls are simply not recorded.
  if (log_) log_->Add("resolver." + std::move(entry));
}

std::vector<std::string> RecordingResolver::CurrentUpstreams() {
  record("CurrentUpstreams");
  qv::MutexLock lock(mu_);
  return upstreams_;
}

Error RecordingResolver::FlushCache() {
  record("FlushCache");
  return {};
}

Error RecordingResolver::Install(std::string_view server) {
  record("Install " + std::string(server));
  qv::MutexLock lock(mu_);
  installed_ = std::string(server);
  // The server is stored even when a failure is armed; exchange returns that failure once and
  // disarms it.
  return std::exchange(installFailure_, Error());
}

Error RecordingResolver::Restore() {
  std::function<void()> hook;
  {
    qv::MutexLock lock(mu_);
    // The hook is copied out and run without mu_ held, so it may call back into this resolver.
    hook = onRestore_;
  }
  if (hook) hook();
  record("Restore");
  qv::MutexLock lock(mu_);
  Error e = std::exchange(restoreFailure_, Error());
  // installed_ clears only when Restore succeeds.
  if (e.ok()) installed_.clear();
  return e;
}

void RecordingResolver::FailInstall(Error err) {
  qv::MutexLock lock(mu_);
  installFailure_ = std::move(err);
}

void RecordingResolver::FailRestore(Error err) {
  qv::MutexLock lock(mu_);
  restoreFailure_ = std::move(err);
}

void RecordingResolver::OnRestore(std::function<void()> fn) {
  qv::MutexLock lock(mu_);
  onRestore_ = std::move(fn);
}

std::string RecordingResolver::installed() const {
  qv::MutexLock lock(mu_);
  return installed_;
}

}  // namespace qv::testsupport
