#include "platform/wireguard/tai64n.h"

#include <cstring>

namespace qv::wireguard {
namespace {
// The TAI64 label of the Unix epoch: 2^62 plus the 10 s TAI was ahead of UTC in 1970.
constexpr uint64_t kTai64Base = (uint64_t{1} << 62) + 10;
}  // namespace

Tai64n Tai64nFromTime(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  uint64_t s = kTai64Base + static_cast<uint64_t>(secs);
  uint32_t n = static_cast<uint32_t>(rem) / kTimestampWhitener * kTimestampWhitener;
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return out;
}

bool Tai64nAfter(const Tai64n& a, const Tai64n& b) {
  return std::memcmp(a.data(), b.data(), a.size()) > 0;
}

}  // namespace qv::wireguard
