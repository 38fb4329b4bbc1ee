#include "platform/wireguard/replay.h"

namespace qv::wireguard {

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index_word = counter / kWordBits;
  if (counter + 1 > last_) {
    // Moving ahead: clear the words the window slides over (at most the whole ring).
    uint64_t current_word = last_ == 0 ? 0 : (last_ - 1) / kWordBits;
    uint64_t diff = index_word - current_word;
    if (last_ == 0) diff = kRingWords;
    if (diff > kRingWords) diff = kRingWords;
    for (uint64_t i = 1; i <= diff; ++i) {
      ring_[(current_word + i) % kRingWords] = 0;
    }
    if (last_ == 0) ring_[index_word % kRingWords] = 0;
    last_ = counter + 1;
  } else if (last_ - 1 - counter >= kWindowSize) {
    // Too old to be told apart from a replay.
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % kWordBits);
  uint64_t& word = ring_[index_word % kRingWords];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace qv::wireguard
