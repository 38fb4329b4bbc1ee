#include "platform/pq/secret.h"

namespace qv::pq {

uint8_t ConstantTimeEqualMask(ByteView a, ByteView b) {
  if (a.size() != b.size()) return 0;  // lengths are public
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // diff == 0 gives (0 - 1) >> 8 = 0xff..., any other value gives 0, without a branch.
  uint32_t d = diff;
  return static_cast<uint8_t>(((d - 1) >> 8) & 0xff);
}

void ConstantTimeSelect(uint8_t mask, ByteView a, ByteView b, MutableByteView out) {
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(b[i] ^ (mask & (a[i] ^ b[i])));
  }
}

}  // namespace qv::pq
