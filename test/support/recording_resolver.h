// A system resolver for the daemon's tests: reports the upstreams it is given, records each
// call on the shared call log ("resolver.Install 127.0.0.1"), and fails on demand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dns/system_resolver.h"
#include "platform/base/mutex.h"
#include "test/support/daemon_fakes.h"

namespace qv::testsupport {

class RecordingResolver final : public dns::SystemResolver {
 public:
  explicit RecordingResolver(std::shared_ptr<CallLog> log = nullptr,
                             std::vector<std::string> upstreams = {})
      : log_(std::move(log)), upstreams_(std::move(upstreams)) {}

  std::vector<std::string> CurrentUpstreams() override;
  Error FlushCache() override;
  Error Install(std::string_view server) override;
  Error Restore() override;

  // The next Install (or Restore) fails with err; an Install failure still counts as having
  // pointed the service at the server, as a failed cache flush does.
  void FailInstall(Error err);
  void FailRestore(Error err);
  // Runs at the start of every Restore, before it is recorded.
  void OnRestore(std::function<void()> fn);

  // The server the service points at now; "" when none.
  std::string installed() const;

 private:
  void record(std::string entry);

  const std::shared_ptr<CallLog> log_;
  mutable qv::Mutex mu_;
  std::vector<std::string> upstreams_ QV_GUARDED_BY(mu_);
  Error installFailure_ QV_GUARDED_BY(mu_);
  Error restoreFailure_ QV_GUARDED_BY(mu_);
  std::function<void()> onRestore_ QV_GUARDED_BY(mu_);
  std::string installed_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::testsupport
