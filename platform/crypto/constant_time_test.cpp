#include "platform/crypto/constant_time.h"

#include <gtest/gtest.h>

namespace qv::crypto {
namespace {

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  const Bytes a = {1, 2, 3, 4};
  struct Case {
    Bytes b;
    bool equal;
  };
  const Case kCases[] = {
      {{1, 2, 3, 4}, true}, {{1, 2, 3, 5}, false},    {{0, 2, 3, 4}, false},
      {{1, 2, 3}, false},   {{1, 2, 3, 4, 0}, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(ConstantTimeEqual(a, c.b), c.equal);
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_FALSE(ConstantTimeEqual({}, a));
}

TEST(SecureZero, ClearsEveryByte) {
  Bytes b(100, 0xa5);
  SecureZero(MutableByteView(b).subspan(10, 80));
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(b[i], (i >= 10 && i < 90) ? 0 : 0xa5) << i;
  }
  SecureZero({});
}

// Constructs a holder in caller-provided storage so the bytes can be inspected after the
// destructor ran without touching freed heap memory.
TEST(SecretArray, ZeroisesOnDestruction) {
  alignas(SecretArray<8>) unsigned char storage[sizeof(SecretArray<8>)];
  auto* secret = new (storage) SecretArray<8>(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(secret->view()[7], 8);
  ASSERT_EQ(static_cast<void*>(secret->data()), static_cast<void*>(storage));
  secret->~SecretArray<8>();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(storage[i], 0) << i;
}

TEST(SecretBytes, HoldsCopiesAndMovesValue) {
  const Bytes value = {9, 8, 7};
  SecretBytes s(value);
  ASSERT_EQ(s.size(), 3u);
  SecretBytes copy = s;
  EXPECT_TRUE(ConstantTimeEqual(copy.view(), value));
  SecretBytes moved = std::move(s);
  EXPECT_TRUE(ConstantTimeEqual(moved.view(), value));
  EXPECT_TRUE(s.empty());  // NOLINT: the moved-from state is part of the contract
  copy = SecretBytes(5);
  EXPECT_TRUE(ConstantTimeEqual(copy.view(), Bytes(5, 0)));
}

}  // namespace
}  // namespace qv::crypto
