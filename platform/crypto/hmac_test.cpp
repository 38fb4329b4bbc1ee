/*
 * Checks HmacSha256 and HmacSha256Hasher against one table of known key, message and tag triples.
 * The same table drives both the one-shot test and the incremental test, so every case is checked
 * through both paths. The tags are compared as hex text through ToHex.
 */
#include "platform/crypto/hmac.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/crypto/hex_for_test.h"

namespace qv::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// tag is the expected MAC as hex text; name only labels failure messages.
struct HmacCase {
  const char* name;
  Bytes key;
  Bytes data;
  const char* tag;
};

std::vector<HmacCase> Rfc4231Cases() {
  // At 131 bytes the key is longer than the 64-byte SHA-256 block, so the two cases that use it
  // exercise the path where HMAC hashes the key first.
  const Bytes key131(131, 0xaa);
  return {
      {"1", Bytes(20, 0x0b), ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", key131, ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", key131,
       ToBytes("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

TEST(HmacSha256, Rfc4231Vectors) {
  for (const auto& c : Rfc4231Cases()) {
    EXPECT_EQ(ToHex(HmacSha256(c.key, c.data)), c.tag) << "case " << c.name;
  }
}

TEST(HmacSha256, IncrementalEqualsOneShotAndRestartsWithSameKey) {
  for (const auto& c : Rfc4231Cases()) {
    HmacSha256Hasher mac(c.key);
    // Feeds the data in 7-byte slices, with a shorter last slice when the size is not a multiple
    // of 7. For example, 50 bytes give seven slices of 7 and one of 1.
    for (size_t i = 0; i < c.data.size(); i += 7) {
      mac.Update(ByteView(c.data).subspan(i, std::min<size_t>(7, c.data.size() - i)));
    }
    EXPECT_EQ(ToHex(mac.Final()), c.tag) << "case " << c.name;
    // The second message under the same object must not see the first.
    mac.Update(c.data);
    // The whole message is fed again, so this passes only if Final returned the hasher to its
    // freshly keyed state.
    EXPECT_EQ(ToHex(mac.Final()), c.tag) << "case " << c.name << " after Final";
  }
}

// Both calls must give the same tag because HMAC zero-pads short keys to the block size, so an
// empty key and 32 zero bytes become the same padded key.
TEST(HmacSha256, EmptyKeyIsTheAllZeroKey) {
  // Computed independently (Python hmac): HMAC-SHA-256 with an empty key over "abc".
  const char* kTag = "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351";
  EXPECT_EQ(ToHex(HmacSha256({}, AsBytes("abc"))), kTag);
  EXPECT_EQ(ToHex(HmacSha256(Bytes(32, 0), AsBytes("abc"))), kTag);
}

}  // namespace
}  // namespace qv::crypto
