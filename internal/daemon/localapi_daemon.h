// The daemon methods the local API calls, apart from the server so that the daemon can implement
// them without including HTTP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/daemon/status/status.h"
#include "platform/base/error.h"

namespace qv::daemon {

// The daemon's methods the route table calls. The daemon implements them; route tests use a fake.
class LocalAPIDaemon {
 public:
  virtual ~LocalAPIDaemon() = default;
  // A copy of the status record.
  virtual daemon::Status Status() const = 0;
  // The status record as a value nothing changes any more. An implementation that keeps one
  // returns the same object until the record changes, so a caller may reuse what it derived from
  // it; this one makes a new copy each time.
  virtual std::shared_ptr<const daemon::Status> StatusSnapshot() const {
    return std::make_shared<const daemon::Status>(Status());
  }
  // Exit and settings commands; each returns once the change is applied.
  virtual Error SetExit(std::string_view name) = 0;
  virtual Error ClearExit() = 0;
  virtual Error SetInternetFallback(bool enabled) = 0;
  // Stores the region of a coordinate; fails for one outside every region (NaN, infinities).
  virtual Error SetSystemLocation(double latitude, double longitude) = 0;
  // The mesh address of a name, IPv4 first; nullopt when the name has none.
  virtual std::optional<std::string> Resolve(std::string_view name) const = 0;
};

// A status record with a shared read-only copy for readers: the copy is made at the first read
// after a change and handed out until the next change, so a reader under the owner's lock takes a
// reference instead of copying every peer, and what it holds never changes under it. Every change
// goes through edit(), which drops the copy. Not locked itself: its owner's lock guards it.
class SharedStatus {
 public:
  const daemon::Status& get() const { return s_; }
  daemon::Status& edit() {
    shared_.reset();
    return s_;
  }
  std::shared_ptr<const daemon::Status> snapshot() const {
    if (!shared_) shared_ = std::make_shared<const daemon::Status>(s_);
    return shared_;
  }

 private:
  daemon::Status s_;
  mutable std::shared_ptr<const daemon::Status> shared_;
};

}  // namespace qv::daemon
