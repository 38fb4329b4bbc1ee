#include "platform/crypto/random.h"

#include <array>

#include <gtest/gtest.h>

namespace qv::crypto {
namespace {

TEST(RandomBytes, FillsWholeBufferWithFreshBytes) {
  std::array<uint8_t, 64> a{};
  std::array<uint8_t, 64> b{};
  ASSERT_TRUE(RandomBytes(a).ok());
  ASSERT_TRUE(RandomBytes(b).ok());
  // 512 random bits coinciding, or the tail staying zero, would mean the buffer was not filled.
  EXPECT_NE(a, b);
  std::array<uint8_t, 16> zero{};
  EXPECT_FALSE(std::equal(zero.begin(), zero.end(), a.end() - 16));
  EXPECT_TRUE(RandomBytes(MutableByteView()).ok());
}

}  // namespace
}  // namespace qv::crypto
