/*
 * Each source address has a bucket of time-valued tokens: elapsed time refills it up to
 * kBurstTokens, and each allowed handshake spends kCost. Buckets idle for kRateLimiterIdle are
 * swept out, at most once per kRateLimiterIdle, or sooner when the table is full.
 */
#include "platform/wireguard/ratelimiter.h"

#include <algorithm>

namespace qv::wireguard {
namespace {

// 1s / 20 gives 50ms per handshake; the burst is 5 × 50ms = 250ms.
constexpr Duration kCost = std::chrono::duration_cast<Duration>(1s) / kHandshakesPerSecond;
constexpr Duration kBurstTokens = kCost * kHandshakeBurst;

}  // namespace

bool RateLimiter::Allow(const net::IPAddr& addr, Time now) {
  qv::MutexLock lock(mu_);
  if (now - last_expiry_ >= kRateLimiterIdle) ExpireLocked(now);
  net::IPAddr key = addr.Unmap();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_entries_) {
      ExpireLocked(now);
      if (buckets_.size() >= max_entries_) return false;
    }
    // A new address starts with the full burst minus this handshake, 200ms, so four more pass at
    // once.
    buckets_.emplace(key, Bucket{now, kBurstTokens - kCost});
    return true;
  }
  Bucket& b = it->second;
  // A clock that steps back refills nothing.
  Duration elapsed = std::max(now - b.last, Duration::zero());
  b.tokens = std::min(b.tokens + elapsed, kBurstTokens);
  b.last = std::max(b.last, now);
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

size_t RateLimiter::Size() const {
  qv::MutexLock lock(mu_);
  return buckets_.size();
}

void RateLimiter::ExpireLocked(Time now) {
  std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last >= kRateLimiterIdle; });
  last_expiry_ = now;
}

bool UnderLoadSwitch::Update(size_t queued, Time now) {
  if (queued >= threshold_) {
    // Every reading at or above the threshold extends the load period to one second past now.
    until_ = now + kUnderLoadAfterTime;
    return true;
  }
  return now < until_;
}

}  // namespace qv::wireguard
