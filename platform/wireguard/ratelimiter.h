// Limits on handshake work under a flood: a token bucket per source address for initiations
// that passed the cookie check, and the switch that decides when cookies are demanded at all.
// Both are handed the time, so tests drive them with plain values.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/net/ip.h"

namespace qv::wireguard {

// Handshakes one source address may have handled per second, and how many at once after a
// quiet spell.
inline constexpr int kHandshakesPerSecond = 20;
inline constexpr int kHandshakeBurst = 5;
// An address not heard from for this long is forgotten (its bucket would be full again).
inline constexpr Duration kRateLimiterIdle = 1s;
// Addresses tracked at most; beyond this new addresses are refused until old ones expire, so a
// flood from many addresses cannot grow the table without bound.
inline constexpr size_t kRateLimiterMaxEntries = 8192;

// Thread-safe.
class RateLimiter {
 public:
  explicit RateLimiter(size_t max_entries = kRateLimiterMaxEntries) : max_entries_(max_entries) {}

  // Whether a handshake from addr may be handled at now; takes its token when it may.
  bool Allow(const net::IPAddr& addr, Time now);
  // Addresses tracked now.
  size_t Size() const;

 private:
  struct Bucket {
    Time last;
    Duration tokens;  // time-valued: one handshake costs kCost
  };
  void ExpireLocked(Time now) QV_REQUIRES(mu_);

  const size_t max_entries_;
  mutable qv::Mutex mu_;
  std::unordered_map<net::IPAddr, Bucket> buckets_ QV_GUARDED_BY(mu_);
  Time last_expiry_ QV_GUARDED_BY(mu_){};
};

// How long the device stays under load after the handshake queue last ran long.
inline constexpr Duration kUnderLoadAfterTime = 1s;

// Under load from when the queue reaches a threshold until kUnderLoadAfterTime after it last
// did, so a flood that the worker keeps draining does not flip it off between bursts. Not
// thread-safe: its one caller takes messages off the queue.
class UnderLoadSwitch {
 public:
  explicit UnderLoadSwitch(size_t threshold) : threshold_(threshold) {}
  bool Update(size_t queued, Time now);

 private:
  const size_t threshold_;
  Time until_{};
};

}  // namespace qv::wireguard
