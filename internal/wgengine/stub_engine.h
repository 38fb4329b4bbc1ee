// The log-only engine: the daemon's engine when it is given none. It creates no interface, route,
// socket or file; it only logs what it is told and remembers the last configuration.
#pragma once

#include <memory>
#include <vector>

#include "internal/wgengine/engine.h"
#include "platform/base/mutex.h"
#include "platform/log/logger.h"

namespace qv::wgengine {

class StubEngine final : public Engine, public PeerStatsReporter {
 public:
  explicit StubEngine(std::shared_ptr<log::Logger> logger);

  Error Close() override;
  Error Down() override;
  // The public keys of the last configuration, in its order.
  std::vector<Key> Peers() override;
  Error Reconfigure(const Config& cfg) override;
  Error Up() override;
  // Always an empty map: nothing fills the statistics.
  Result<PeerStatMap> PeerStats() override;
  // Statistics only.
  EngineCapabilities Capabilities() override { return {.PeerStats = this}; }

  bool up() const;

 private:
  std::shared_ptr<log::Logger> log_;
  mutable qv::Mutex mu_;
  bool up_ QV_GUARDED_BY(mu_) = false;
  Config cfg_ QV_GUARDED_BY(mu_);
  PeerStatMap stats_ QV_GUARDED_BY(mu_);
};

// A log-only engine writing to logger (nothing is logged when it is null).
std::unique_ptr<StubEngine> NewStub(std::shared_ptr<log::Logger> logger);

// A list as Go prints a slice: "[a b c]", "[]" when empty.
template <typename T>
std::string GoList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      out += items[i];
    } else {
      out += items[i].String();
    }
  }
  out += ']';
  return out;
}

}  // namespace qv::wgengine
