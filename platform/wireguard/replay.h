// The anti-replay window of transport counters: a ring of 8192 bits of which the newest
// 8192 - 64 counters are tracked, so a whole 64-bit word can be cleared as the window slides.
// A path that holds some datagrams back a few milliseconds at gigabit rates reorders them by
// thousands of counters; a narrower window would drop them as replays.
#pragma once

#include <array>
#include <cstdint>

namespace qv::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kRingBits = 8192;
  static constexpr uint64_t kWordBits = 64;
  // Counters older than the newest by this much or more are rejected.
  static constexpr uint64_t kWindowSize = kRingBits - kWordBits;

  ReplayFilter() = default;
  void Reset();

  // Accepts counter (and records it) when it is below limit, inside the window and not seen
  // before. Call only after the packet authenticated, so forged counters cannot move the window.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  static constexpr uint64_t kRingWords = kRingBits / kWordBits;
  uint64_t last_ = 0;  // one more than the highest counter accepted (0: none yet)
  std::array<uint64_t, kRingWords> ring_{};
};

}  // namespace qv::wireguard
