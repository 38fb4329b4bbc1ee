/*
 * Tests the BLAKE2s code against published vectors, the RFC 7693 self-test, OpenSSL's
 * implementation and precomputed HMAC tags. It also checks that incremental hashing, and hashing
 * again after Final, match one-shot results at block boundaries. Prefix builds the ascending byte
 * patterns the vectors use as keys and messages, and Blake2sHex runs the one-shot Blake2s and
 * returns the digest as hex.
 */
#include "platform/crypto/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/crypto/hex_for_test.h"

namespace qv::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// Bytes 0 through n-1, the pattern the reference vectors use for both keys and messages.
Bytes Prefix(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Records a test failure on error but still returns the hex of out, so the caller's comparison
// fails as well.
std::string Blake2sHex(ByteView data, size_t digest_size, ByteView key = {}) {
  Bytes out(digest_size);
  Error err = Blake2s(out, data, key);
  EXPECT_TRUE(err.ok()) << err.message();
  return ToHex(out);
}

TEST(Blake2s, Rfc7693Abc) {
  EXPECT_EQ(ToHex(Blake2s256(AsBytes("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// The reference keyed test vectors: key 00..1f, message 00..(n-1). n = 64 is the case where the
// only message block must be compressed as the last block.
TEST(Blake2s, KeyedReferenceVectors) {
  struct Case {
    size_t n;
    const char* digest;
  };
  // n = 0 checks the key block alone compressed as the last block, and 63 and 65 sit on either
  // side of the block edge.
  const Case kCases[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {63, "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
      {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {65, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
      {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
  };
  const Bytes key = Prefix(32);
  for (const auto& c : kCases) EXPECT_EQ(Blake2sHex(Prefix(c.n), 32, key), c.digest) << c.n;
}

// RFC 7693 appendix E: a hash over unkeyed and keyed digests of many lengths.
TEST(Blake2s, Rfc7693SelfTest) {
  // Deterministic generator: a starts at the seed times a fixed constant and b at 1; each step
  // adds them, shifts the pair along and emits the top byte of the sum.
  auto seq = [](size_t len, uint32_t seed) {
    Bytes out(len);
    uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (size_t i = 0; i < len; ++i) {
      uint32_t t = a + b;
      a = b;
      b = t;
      out[i] = static_cast<uint8_t>(t >> 24);
    }
    return out;
  };
  // Every digest below is fed into this one default hasher, so a single final value covers 48
  // results: four digest lengths, six input lengths, each unkeyed and keyed.
  Blake2sHasher grand;
  for (size_t md_len : {16, 20, 28, 32}) {
    for (size_t in_len : {0, 3, 64, 65, 255, 1024}) {
      const Bytes in = seq(in_len, static_cast<uint32_t>(in_len));
      Bytes md(md_len);
      ASSERT_TRUE(Blake2s(md, in).ok());
      grand.Update(md);
      // The key is generated with length md_len, so each keyed case uses a key as long as its
      // digest.
      ASSERT_TRUE(Blake2s(md, in, seq(md_len, static_cast<uint32_t>(md_len))).ok());
      grand.Update(md);
    }
  }
  std::array<uint8_t, 32> result;
  ASSERT_TRUE(grand.Final(result).ok());
  EXPECT_EQ(ToHex(result), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, ShortDigestsAreNotTruncations) {
  // Differs from the first 16 bytes of the Rfc7693Abc digest, because the digest length is part of
  // the parameter block.
  EXPECT_EQ(Blake2sHex(AsBytes("abc"), 16), "aa4938119b1dc7b87cbad0ffd200d0ae");
  EXPECT_EQ(Blake2sHex(AsBytes("hello world"), 16, Prefix(16)), "0dcfca1efa696c299724a1aaa10318c5");
}

TEST(Blake2s, IncrementalEqualsOneShotAtBlockEdges) {
  const Bytes msg = Prefix(200);
  // No key, a full 32-byte key, and a short key that Reset must zero-pad within the first block.
  const Bytes keys[] = {{}, Prefix(32), Prefix(5)};
  for (const Bytes& key : keys) {
    for (size_t len : {0, 1, 63, 64, 65, 127, 128, 129, 200}) {
      const std::string want = Blake2sHex(ByteView(msg).first(len), 16, key);
      for (size_t split :
           {size_t{0}, std::min<size_t>(1, len), len / 2, std::min<size_t>(64, len), len}) {
        auto h = Blake2sHasher::New(16, key);
        ASSERT_TRUE(h.ok());
        h->Update(ByteView(msg).first(split)).Update(ByteView(msg).subspan(split, len - split));
        Bytes out(16);
        ASSERT_TRUE(h->Final(out).ok());
        EXPECT_EQ(ToHex(out), want) << "key " << key.size() << " len " << len << " split " << split;
        // Restarts with the same key and length.
        h->Update(ByteView(msg).first(len));
        ASSERT_TRUE(h->Final(out).ok());
        EXPECT_EQ(ToHex(out), want) << "after Final, key " << key.size() << " len " << len;
      }
    }
  }
}

// OpenSSL's own BLAKE2s (unkeyed 32-byte digest and the keyed MAC) as an independent check
// over many lengths.
TEST(Blake2s, AgreesWithOpenSsl) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  ASSERT_NE(md, nullptr);
  ASSERT_NE(mac, nullptr);
  Bytes msg(600);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 131 + 7);
  const Bytes key = Prefix(32);
  // Steps of 37 give lengths 0, 37, ..., 592, landing at many different offsets within a 64-byte
  // block.
  for (size_t len = 0; len < msg.size(); len += 37) {
    ByteView m = ByteView(msg).first(len);
    std::array<uint8_t, 32> want;
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(m.data(), m.size(), want.data(), &n, md, nullptr), 1);
    EXPECT_EQ(Blake2s256(m), want) << len;

    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    size_t out_len = 0;
    // Keyed MAC with the same 32-byte key; want is reused to receive the tag, which is then
    // compared with the keyed 32-byte Blake2s.
    ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
    ASSERT_EQ(EVP_MAC_update(ctx, m.data(), m.size()), 1);
    ASSERT_EQ(EVP_MAC_final(ctx, want.data(), &out_len, want.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EXPECT_EQ(Blake2sHex(m, 32, key), ToHex(want)) << len;
  }
  EVP_MAC_free(mac);
  EVP_MD_free(md);
}

TEST(Blake2s, InvalidParametersAreErrors) {
  Bytes empty_out;
  Bytes out33(33);
  Bytes out16(16);
  EXPECT_FALSE(Blake2s(empty_out, AsBytes("x")).ok());
  EXPECT_FALSE(Blake2s(out33, AsBytes("x")).ok());
  EXPECT_FALSE(Blake2s(out16, AsBytes("x"), Prefix(33)).ok());
  EXPECT_FALSE(Blake2sHasher::New(0).ok());
  EXPECT_FALSE(Blake2sHasher::New(16, Prefix(33)).ok());
  auto h = Blake2sHasher::New(16);
  ASSERT_TRUE(h.ok());
  Bytes out32(32);
  // A hasher built for 16 bytes rejects a 32-byte output rather than truncating or padding it.
  Error err = h->Final(out32);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "crypto: blake2s: output buffer of 32 bytes for a 16-byte digest");
}

// Computed independently with Python's hmac and hashlib.blake2s. The last key exceeds the block
// size and is hashed first.
TEST(HmacBlake2s, Vectors) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* tag;
  };
  // Covers an empty key and message, a short key, a 32-byte key, and a 100-byte key longer than
  // the 64-byte block.
  const Case kCases[] = {
      {{}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {ToBytes("key"), ToBytes("The quick brown fox jumps over the lazy dog"),
       "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      {Prefix(32), Bytes(100, 0),
       "1e9b9955e17d73d32011bedfb277b2739aa552d08a78fe054d7229b9da47e1c6"},
      {Prefix(100), ToBytes("abc"),
       "c1b751501db12b753069a918627b623179be55c8cc7ca5c4e14bdf32274ac656"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ToHex(HmacBlake2s(c.key, c.data)), c.tag) << "key length " << c.key.size();
  }
}

}  // namespace
}  // namespace qv::crypto
