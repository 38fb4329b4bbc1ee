// Hex literals for test vectors.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/base/bytes.h"
#include "platform/base/encoding.h"

namespace qv::crypto::testing {

// Decodes a vector written as hex, ignoring spaces and newlines so RFC layouts can be pasted.
inline Bytes Hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != ':') compact.push_back(c);
  }
  auto decoded = HexDecode(compact);
  EXPECT_TRUE(decoded.ok()) << "bad hex in test vector: " << text;
  return decoded.ok() ? *decoded : Bytes();
}

template <typename Container>
std::string ToHex(const Container& c) {
  return HexEncode(ByteView(c.data(), c.size()));
}

}  // namespace qv::crypto::testing
