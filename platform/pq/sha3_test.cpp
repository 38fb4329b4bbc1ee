#include "platform/pq/sha3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "platform/base/encoding.h"

namespace qv::pq {
namespace {

std::string Hex(ByteView b) { return HexEncode(b); }

// FIPS 202 example values (NIST CSRC "Examples with intermediate values").
TEST(Sha3Test, KnownAnswers) {
  EXPECT_EQ(Hex(Sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(Hex(Sha3_256(AsBytes("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(Hex(Sha3_512(AsBytes("abc"))),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec5"
            "7647e3934057340b4cf408d5a56592f8274eec53f0");
  uint8_t out[64];
  Shake128Digest({}, {out, 32});
  EXPECT_EQ(Hex({out, 32}), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  Shake256Digest({}, out);
  EXPECT_EQ(Hex(out),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb0501"
            "9d67b592f6fc821c49479ab48640292eacb3b7c4be");
}

// OpenSSL's digest of the same input, as an independent reference.
Bytes OpenSslDigest(const EVP_MD* md, ByteView in, size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
    EXPECT_EQ(n, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Lengths around the rates (72, 136, 168) where padding and block handling have edge cases.
constexpr size_t kLengths[] = {0,   1,   7,   8,   71,  72,  73,  135, 136, 137,
                               167, 168, 169, 271, 272, 273, 335, 336, 337, 1000};

TEST(Sha3Test, FixedOutputMatchesOpenSsl) {
  std::mt19937 rng(1);
  for (size_t len : kLengths) {
    Bytes in(len);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    auto d256 = Sha3_256(in);
    auto d512 = Sha3_512(in);
    EXPECT_EQ(Bytes(d256.begin(), d256.end()), OpenSslDigest(EVP_sha3_256(), in, 32)) << len;
    EXPECT_EQ(Bytes(d512.begin(), d512.end()), OpenSslDigest(EVP_sha3_512(), in, 64)) << len;
  }
}

// Absorbing in pieces and squeezing in pieces must give the one-shot result, for every split.
template <typename Xof>
void CheckIncremental(const EVP_MD* md) {
  std::mt19937 rng(2);
  for (size_t len : kLengths) {
    Bytes in(len);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    constexpr size_t kOut = 3 * 168 + 5;
    Bytes want = OpenSslDigest(md, in, kOut);
    for (int trial = 0; trial < 8; ++trial) {
      Xof x;
      size_t pos = 0;
      while (pos < in.size()) {
        size_t n = std::min<size_t>(in.size() - pos, rng() % 200);
        x.Absorb({in.data() + pos, n});
        pos += n;
      }
      Bytes got(kOut);
      pos = 0;
      while (pos < got.size()) {
        size_t n = std::min<size_t>(got.size() - pos, 1 + rng() % 250);
        x.Squeeze({got.data() + pos, n});
        pos += n;
      }
      ASSERT_EQ(got, want) << "input length " << len << " trial " << trial;
    }
  }
}

TEST(Sha3Test, Shake128IncrementalMatchesOpenSsl) { CheckIncremental<Shake128>(EVP_shake128()); }
TEST(Sha3Test, Shake256IncrementalMatchesOpenSsl) { CheckIncremental<Shake256>(EVP_shake256()); }

TEST(Sha3Test, SqueezeBlocksAndResetAgreeWithSqueeze) {
  Shake128 a, b;
  a.Absorb(AsBytes("seed"));
  b.Absorb(AsBytes("seed"));
  Bytes blocks(2 * Shake128::kRate), bytes(2 * Shake128::kRate);
  a.SqueezeBlocks(blocks);
  b.Squeeze(bytes);
  EXPECT_EQ(blocks, bytes);
  a.Reset();
  a.Absorb(AsBytes("seed"));
  Bytes again(2 * Shake128::kRate);
  a.Squeeze(again);
  EXPECT_EQ(again, bytes);
}

}  // namespace
}  // namespace qv::pq
