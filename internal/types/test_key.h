// Keys written as hex in the tests.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/types/key.h"
#include "platform/base/encoding.h"

namespace qv::types::testing {

// The key spelled by 64 hex digits; anything else fails the running test and gives the zero key.
inline Key KeyFromHex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  if (!bytes.ok() || bytes->size() != Key::kSize) {
    ADD_FAILURE() << "not a key in hex: \"" << hex << "\"";
    return Key();
  }
  std::array<uint8_t, Key::kSize> a{};
  std::copy(bytes->begin(), bytes->end(), a.begin());
  return Key(a);
}

// A fresh private key; a failure to make one fails the running test and gives the zero key.
inline Key NewKey() {
  auto k = GenerateKey();
  EXPECT_TRUE(k.ok());
  return k.value_or(Key());
}

}  // namespace qv::types::testing
