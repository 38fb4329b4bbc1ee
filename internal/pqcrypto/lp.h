// Length-prefixed fields: a 32-bit big-endian byte count followed by the bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/bytes.h"

namespace qv::pqcrypto {

inline void AppendLengthPrefixed(Bytes& out, ByteView data) {
  const auto n = static_cast<uint32_t>(data.size());
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), data.begin(), data.end());
}
inline void AppendLengthPrefixed(Bytes& out, std::string_view text) {
  AppendLengthPrefixed(out, AsBytes(text));
}

}  // namespace qv::pqcrypto
