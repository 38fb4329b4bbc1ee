// The daemon methods the local API calls, apart from the server so that the daemon can implement
// them without including HTTP.
#pragma once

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
  // Exit and settings commands; each returns once the change is applied.
  virtual Error SetExit(std::string_view name) = 0;
  virtual Error ClearExit() = 0;
  virtual Error SetInternetFallback(bool enabled) = 0;
  // Stores the region of a coordinate; fails for one outside every region (NaN, infinities).
  virtual Error SetSystemLocation(double latitude, double longitude) = 0;
  // The mesh address of a name, IPv4 first; nullopt when the name has none.
  virtual std::optional<std::string> Resolve(std::string_view name) const = 0;
};

}  // namespace qv::daemon
