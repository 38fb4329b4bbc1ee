/*
 * Tests the ChaCha20 block function, one-shot Xor and the resumable stream against fixed vectors
 * and against ReferenceBlock, an independent transcription of the block function. Each block
 * vector is checked through both the library and the reference. The reference alone then covers
 * counters the vectors never reach, up to 0xffffffff. The stream tests compare piecewise calls
 * with one one-shot call from the same counter. They also check that a call running past the last
 * block is refused without consuming keystream, and that a refused one-shot call leaves its buffer
 * untouched.
 */
#include "platform/crypto/chacha20.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/crypto/hex_for_test.h"

namespace qv::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// first<32> requires b to hold at least 32 bytes; every key built in these tests has exactly 32.
ChaCha20Key ChaChaKeyOf(const Bytes& b) { return ByteView(b).first<32>(); }
// first<12> requires at least 12 bytes; every nonce here has exactly 12.
ChaCha20Nonce ChaChaNonceOf(const Bytes& b) { return ByteView(b).first<12>(); }

// A direct transcription of the RFC 8439 block function, slow and obviously correct, to check
// the library at counters no published vector covers.
std::array<uint8_t, 64> ReferenceBlock(const Bytes& key, uint32_t counter, const Bytes& nonce) {
  // Assembles four bytes into a 32-bit word, least significant byte first, which is how key,
  // counter and nonce words enter the state.
  auto load = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  // n is only ever 16, 12, 8 or 7 here, so the right shift by 32 - n stays below 32 and is well
  // defined.
  auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  // Words 0 to 3 are fixed constants; the key fills words 4 to 11, the counter word 12 and the
  // nonce words 13 to 15.
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = load(&key[4 * i]);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = load(&nonce[4 * i]);
  // x is the working copy the rounds scramble; s keeps the input state for the final addition.
  uint32_t x[16];
  std::copy(s, s + 16, x);
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
  };
  // Each iteration runs one pass over the four columns of the 4x4 state and one over its four
  // diagonals, so ten iterations give twenty rounds.
  for (int round = 0; round < 10; ++round) {
    qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
    qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
  }
  std::array<uint8_t, 64> out;
  for (int i = 0; i < 16; ++i) {
    // Each scrambled word is added back to its input word with 32-bit wrap-around, then written
    // least significant byte first; output bytes 48 to 51 come from x[12] + counter.
    uint32_t w = x[i] + s[i];
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(w >> (8 * j));
  }
  return out;
}

// Key bytes 0, 1, ..., 31, shared by several vectors and by the reference-only comparisons.
Bytes SequentialKey() {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// One block-function vector: the three inputs and the expected 64-byte block as 128 hex digits,
// with name labelling failures.
struct BlockCase {
  const char* name;
  Bytes key;
  uint32_t counter;
  Bytes nonce;
  const char* block;
};

// key_one, key_ff and nonce_two each differ from an all-zero value in one byte: the last key byte,
// the second key byte and the last nonce byte.
std::vector<BlockCase> BlockCases() {
  Bytes key_one(32, 0);
  key_one[31] = 1;
  Bytes key_ff(32, 0);
  key_ff[1] = 0xff;
  Bytes nonce_two(12, 0);
  nonce_two[11] = 2;
  return {
      {"2.3.2", SequentialKey(), 1, Hex("000000090000004a00000000"),
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      {"A.1 #1", Bytes(32, 0), 0, Bytes(12, 0),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {"A.1 #2", Bytes(32, 0), 1, Bytes(12, 0),
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
       "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
      {"A.1 #3", key_one, 1, Bytes(12, 0),
       "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
       "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
      {"A.1 #4", key_ff, 2, Bytes(12, 0),
       "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
       "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
      {"A.1 #5", Bytes(32, 0), 0, nonce_two,
       "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
       "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
  };
}

// A wrong vector entry makes both checks fail, while a library fault fails only the first one.
TEST(ChaCha20, BlockFunctionVectors) {
  for (const auto& c : BlockCases()) {
    EXPECT_EQ(ToHex(ChaCha20Block(ChaChaKeyOf(c.key), c.counter, ChaChaNonceOf(c.nonce))), c.block)
        << c.name;
    EXPECT_EQ(ToHex(ReferenceBlock(c.key, c.counter, c.nonce)), c.block) << c.name << " reference";
  }
}

// 0x7fffffff and 0x80000000 straddle the change of the counter's top bit, and 0xfffffffe and
// 0xffffffff are the last two counters before a wrap.
TEST(ChaCha20, BlockMatchesReferenceUpToTheLastCounter) {
  const Bytes key = SequentialKey();
  const Bytes nonce = Hex("000102030405060708090a0b");
  for (uint32_t counter : {0u, 2u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
    EXPECT_EQ(ChaCha20Block(ChaChaKeyOf(key), counter, ChaChaNonceOf(nonce)),
              ReferenceBlock(key, counter, nonce))
        << counter;
  }
}

// One encryption vector: plaintext as text, and ciphertext as hex of the same length, starting at
// block counter.
struct XorCase {
  const char* name;
  Bytes key;
  Bytes nonce;
  uint32_t counter;
  std::string plaintext;
  const char* ciphertext;
};

// The first and last plaintexts are 114 and 127 bytes, so both cross from their starting block
// into the next.
std::vector<XorCase> XorCases() {
  Bytes nonce_two(12, 0);
  nonce_two[11] = 2;
  return {
      {"2.4.2", SequentialKey(), Hex("000000000000004a00000000"), 1,
       "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
       "future, sunscreen would be it.",
       "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dab"
       "cd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806"
       "818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d"},
      {"A.2 #1", Bytes(32, 0), Bytes(12, 0), 0, std::string(64, '\0'),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {"A.2 #3", Hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0"), nonce_two,
       42,
       "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the "
       "borogoves,\nAnd the mome raths outgrabe.",
       "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf166d3df2d721caf9b21e5fb1"
       "4c616871fd84c54f9d65b283196c7fe4f60553ebf39c6402c42234e32a356b3e764312a61a5532055716ead6"
       "962568f87d3f3f7704c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36757a797ac188d1"},
  };
}

// Each vector runs forward into a separate buffer and is compared with the expected ciphertext,
// then runs back over that same buffer.
TEST(ChaCha20, EncryptionVectorsOneShotAndInPlace) {
  for (const auto& c : XorCases()) {
    const Bytes pt = ToBytes(c.plaintext);
    // out must have pt's size, or ChaCha20Xor fails.
    Bytes out(pt.size());
    ASSERT_TRUE(ChaCha20Xor(ChaChaKeyOf(c.key), ChaChaNonceOf(c.nonce), c.counter, pt, out).ok())
        << c.name;
    EXPECT_EQ(ToHex(out), c.ciphertext) << c.name;
    // Decrypting is the same operation, here in place.
    ASSERT_TRUE(ChaCha20Xor(ChaChaKeyOf(c.key), ChaChaNonceOf(c.nonce), c.counter, out, out).ok());
    EXPECT_EQ(out, pt) << c.name;
  }
}

// Splits that land inside blocks, on block edges and on empty pieces must continue the
// keystream exactly.
TEST(ChaCha20Stream, ContinuesAcrossOddSplitsLikeOneShot) {
  const Bytes key = SequentialKey();
  const Bytes nonce = Hex("000000000000004a00000000");
  Bytes pt(1000);
  for (size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<uint8_t>(i * 31);
  Bytes expected(pt.size());
  // One one-shot call from counter 7 gives the expected output; every split below must reproduce
  // it byte for byte.
  ASSERT_TRUE(ChaCha20Xor(ChaChaKeyOf(key), ChaChaNonceOf(nonce), 7, pt, expected).ok());

  // Every set sums to 1000, e.g. 1+63+64+65+0+127+3+677. The first set ends pieces on block edges
  // at 64, 128 and 320 and mid-block at 1, 193 and 323. The zeros check that an empty piece
  // changes nothing.
  const std::vector<size_t> kPieceSets[] = {
      {1, 63, 64, 65, 0, 127, 3, 677},
      {13, 13, 13, 0, 961},
      {64, 64, 64, 808},
      {999, 1},
  };
  for (const auto& pieces : kPieceSets) {
    // A fresh stream per set, starting at the same counter as the one-shot call.
    ChaCha20Stream stream(ChaChaKeyOf(key), ChaChaNonceOf(nonce), 7);
    Bytes out(pt.size());
    size_t pos = 0;
    for (size_t n : pieces) {
      // pos advances by each piece, so the sub-views tile pt and out without gaps or overlap.
      ASSERT_TRUE(
          stream.Xor(ByteView(pt).subspan(pos, n), MutableByteView(out).subspan(pos, n)).ok());
      pos += n;
    }
    // Confirms the set really covered all 1000 bytes, so a short set cannot pass by leaving zeros
    // unchecked.
    ASSERT_EQ(pos, pt.size());
    EXPECT_EQ(out, expected) << "first piece " << pieces[0];
  }
}

TEST(ChaCha20Stream, RefusesToWrapTheBlockCounter) {
  const Bytes key = SequentialKey();
  const Bytes nonce(12, 9);
  const char* kWrap = "crypto: chacha20: block counter would wrap";

  // Starting at the last block leaves exactly 64 bytes.
  ChaCha20Stream stream(ChaChaKeyOf(key), ChaChaNonceOf(nonce), 0xffffffff);
  EXPECT_EQ(stream.remaining(), 64u);
  Bytes buf(40, 0);
  ASSERT_TRUE(stream.Xor(buf, buf).ok());
  Bytes tail(30, 0);
  // After 40 bytes, 24 remain, so a 30-byte request is 6 bytes short and must be refused.
  Error err = stream.Xor(tail, tail);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), kWrap);
  // A refused call consumes nothing: the last 24 bytes are still there, and they are the end of
  // block 2^32-1, not the start of block 0.
  EXPECT_EQ(stream.remaining(), 24u);
  Bytes last(24, 0);
  ASSERT_TRUE(stream.Xor(last, last).ok());
  auto block = ReferenceBlock(key, 0xffffffff, nonce);
  // The 24 bytes were zeros, so they now equal the raw keystream and can be compared with bytes 40
  // to 63 of the reference block.
  EXPECT_TRUE(std::equal(last.begin(), last.end(), block.begin() + 40));
  Bytes one(1, 0);
  // With nothing left even one byte is refused, while an empty call needs no keystream and
  // succeeds.
  EXPECT_FALSE(stream.Xor(one, one).ok());
  EXPECT_TRUE(stream.Xor({}, {}).ok());

  // 65 bytes from counter 0xffffffff would need one byte of a second block, which would be block 0
  // after wrapping.
  Bytes two_blocks(65, 0);
  Error one_shot =
      ChaCha20Xor(ChaChaKeyOf(key), ChaChaNonceOf(nonce), 0xffffffff, two_blocks, two_blocks);
  ASSERT_FALSE(one_shot.ok());
  EXPECT_EQ(one_shot.message(), kWrap);
  EXPECT_EQ(two_blocks, Bytes(65, 0)) << "refused call must not write";
}

// Both the one-shot function and the stream reject a 10-byte input paired with a 9-byte output.
TEST(ChaCha20, MismatchedSizesAreAnError) {
  const Bytes key = SequentialKey();
  const Bytes nonce(12, 0);
  Bytes in(10), out(9);
  EXPECT_FALSE(ChaCha20Xor(ChaChaKeyOf(key), ChaChaNonceOf(nonce), 0, in, out).ok());
  ChaCha20Stream stream(ChaChaKeyOf(key), ChaChaNonceOf(nonce));
  EXPECT_FALSE(stream.Xor(in, out).ok());
}

}  // namespace
}  // namespace qv::crypto
