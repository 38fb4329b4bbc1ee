/*
 * Tests the one-shot hashes and Sha256Hasher against fixed digests. The hasher tests cover every
 * split point of a two-block message, reuse after Final, a move with input still pending, and a
 * long input built from many Updates.
 */
#include "platform/crypto/sha256.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/crypto/hex_for_test.h"

namespace qv::crypto {
namespace {

using testing::ToHex;

struct HashCase {
  std::string input;
  const char* digest;
};

// FIPS 180 examples: one block, empty, and the 448-bit message that forces a second block.
const HashCase kSha256Cases[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Sha256, Fips180Vectors) {
  for (const auto& c : kSha256Cases) {
    EXPECT_EQ(ToHex(Sha256(AsBytes(c.input))), c.digest) << '"' << c.input << '"';
  }
}

TEST(Sha256, HasherEqualsOneShotAtEverySplit) {
  const std::string msg = kSha256Cases[2].input;
  // split runs from 0 to msg.size() inclusive, so both an empty first half and an empty second
  // half are tried. The 56-character message gives 57 splits.
  for (size_t split = 0; split <= msg.size(); ++split) {
    Sha256Hasher h;
    h.Update(AsBytes(msg.substr(0, split))).Update(AsBytes(msg.substr(split)));
    EXPECT_EQ(ToHex(h.Final()), kSha256Cases[2].digest) << "split " << split;
  }
}

TEST(Sha256, HasherStartsOverAfterFinal) {
  Sha256Hasher h;
  h.Update(AsBytes("abc"));
  EXPECT_EQ(ToHex(h.Final()), kSha256Cases[0].digest);
  // A second Final with no Update in between must give the empty-input digest, which shows that
  // Final reset the state.
  EXPECT_EQ(ToHex(h.Final()), kSha256Cases[1].digest);
  h.Update(AsBytes("abc"));
  // Moves a hasher that still holds unfinished input; the target must carry that input on.
  Sha256Hasher moved = std::move(h);
  EXPECT_EQ(ToHex(moved.Final()), kSha256Cases[0].digest);
}

TEST(Sha256, MillionAs) {
  const std::string thousand(1000, 'a');
  Sha256Hasher h;
  // A thousand Updates of 1000 bytes hash one million 'a' characters without building the whole
  // string.
  for (int i = 0; i < 1000; ++i) h.Update(AsBytes(thousand));
  EXPECT_EQ(ToHex(h.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha1, Fips180Vectors) {
  EXPECT_EQ(ToHex(Sha1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(ToHex(Sha1(AsBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

}  // namespace
}  // namespace qv::crypto
