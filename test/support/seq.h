// Byte strings for seeds and keys in tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.h"

namespace qv::testsupport {

// n bytes counting up from start (wrapping at 256), so two seeds differ visibly.
inline Bytes Seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

}  // namespace qv::testsupport
