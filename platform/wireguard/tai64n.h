// TAI64N timestamps as handshake initiations carry them (big-endian, so byte order is time
// order), rounded down so that they do not leak the sender's precise clock.
#pragma once

#include <array>
#include <cstdint>

#include "platform/base/clock.h"

namespace qv::wireguard {

using Tai64n = std::array<uint8_t, 12>;

// Nanoseconds are rounded down to a multiple of this (about 16 ms).
inline constexpr uint32_t kTimestampWhitener = 0x1000000;

Tai64n Tai64nFromTime(Time t);
// True when a is strictly later than b.
bool Tai64nAfter(const Tai64n& a, const Tai64n& b);

}  // namespace qv::wireguard
