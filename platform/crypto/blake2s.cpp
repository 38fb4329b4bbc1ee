/*
 * Implements BLAKE2s in portable C++. Reset loads the initial words, mixes in the digest and key
 * lengths and, when keyed, stages the zero-padded key as a full first block. Update buffers input
 * and compresses every block except the latest, so Final can compress that one with the last-block
 * flag and the true byte count. Final then writes the digest little-endian and calls Reset.
 * Blake2s256, Blake2s and HmacBlake2s each build fresh hashers, and secret-holding buffers are
 * wiped with SecureZero before they go out of scope.
 */
#include "platform/crypto/blake2s.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/constant_time.h"
#include "platform/crypto/openssl_error.h"

namespace qv::crypto {
namespace {

// Initial state words: Reset copies them into h_, and Compress loads them into the upper half of
// its working vector for every block.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// One row of message-word indices per round; Compress runs a round for each of the ten rows, so
// the row count sets the round count.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Mixes four state words with two message words; Compress applies eight of these per round, first
// down the columns and then along the diagonals.
inline void G(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 7);
}

// Returns an empty Error when both sizes are acceptable; New calls it before the private
// constructor, which does no checking of its own.
Error CheckParameters(size_t digest_size, size_t key_size) {
  if (digest_size < 1 || digest_size > kBlake2sMaxDigestSize) {
    return detail::CryptoError("blake2s", StrCat("invalid digest size ", digest_size));
  }
  if (key_size > kBlake2sMaxKeySize) {
    return detail::CryptoError("blake2s", StrCat("key longer than ", kBlake2sMaxKeySize, " bytes"));
  }
  return Error();
}

}  // namespace

Blake2sHasher::Blake2sHasher() : Blake2sHasher(kBlake2sMaxDigestSize, {}) {}

// key must already have passed CheckParameters, because it is copied into the fixed 32-byte key_
// with no length check here.
Blake2sHasher::Blake2sHasher(size_t digest_size, ByteView key)
    : key_len_(key.size()), digest_size_(digest_size) {
  std::copy(key.begin(), key.end(), key_.begin());
  Reset();
}

Result<Blake2sHasher> Blake2sHasher::New(size_t digest_size, ByteView key) {
  QV_RETURN_IF_ERROR(CheckParameters(digest_size, key.size()));
  return Blake2sHasher(digest_size, key);
}

// Wipes the chaining state, the buffered input and the key, since a keyed hasher's buffer holds
// key bytes until its first block is compressed.
Blake2sHasher::~Blake2sHasher() {
  SecureZero(MutableByteView(reinterpret_cast<uint8_t*>(h_), sizeof h_));
  SecureZero(buf_);
  SecureZero(key_);
}

void Blake2sHasher::Reset() {
  std::copy(std::begin(kIv), std::end(kIv), h_);
  // Parameter block word 0: digest length, key length, fanout 1, depth 1.
  h_[0] ^=
      0x01010000u ^ (static_cast<uint32_t>(key_len_) << 8) ^ static_cast<uint32_t>(digest_size_);
  // With the XOR above, an unkeyed 32-byte digest mixes in 0x01010020, and a 16-byte digest with a
  // 5-byte key mixes in 0x01010510.
  t_ = 0;
  buf_.fill(0);
  buf_len_ = 0;
  if (key_len_ > 0) {
    // The key, zero-padded, is the first block.
    std::copy(key_.begin(), key_.begin() + key_len_, buf_.begin());
    // Marking the buffer full makes the key block the first one compressed; with no further input,
    // Final compresses it as the last block, which gives the keyed hash of the empty message.
    buf_len_ = kBlake2sBlockSize;
  }
}

void Blake2sHasher::Compress(const uint8_t* block, bool last) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  // The 64-bit byte counter is split across two words, low half then high half.
  v[12] ^= static_cast<uint32_t>(t_);
  v[13] ^= static_cast<uint32_t>(t_ >> 32);
  // Only Final passes last, inverting the word that marks the final block.
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

Blake2sHasher& Blake2sHasher::Update(ByteView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // A full buffer is compressed only once more input arrives: the final block must be
    // compressed with the last-block flag, and only Final knows which block that is.
    if (buf_len_ == kBlake2sBlockSize) {
      // t_ is advanced before compression, so the first full block is compressed with a count of
      // 64.
      t_ += kBlake2sBlockSize;
      Compress(buf_.data(), false);
      buf_len_ = 0;
    }
    if (buf_len_ == 0) {
      // Whole blocks straight from the input, keeping at least one byte back for the above.
      while (n > kBlake2sBlockSize) {
        t_ += kBlake2sBlockSize;
        Compress(p, false);
        p += kBlake2sBlockSize;
        n -= kBlake2sBlockSize;
      }
    }
    size_t take = std::min(n, kBlake2sBlockSize - buf_len_);
    std::memcpy(buf_.data() + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
  }
  return *this;
}

Error Blake2sHasher::Final(MutableByteView out) {
  if (out.size() != digest_size_) {
    return detail::CryptoError("blake2s", StrCat("output buffer of ", out.size(), " bytes for a ",
                                                 digest_size_, "-byte digest"));
  }
  // Only bytes actually present are counted: a 3-byte message is compressed with t_ = 3, and a
  // keyed empty message with t_ = 64.
  t_ += buf_len_;
  std::fill(buf_.begin() + buf_len_, buf_.end(), 0);
  Compress(buf_.data(), true);
  for (size_t i = 0; i < digest_size_; ++i) {
    // Byte i is byte i % 4 of word i / 4 in little-endian order, so byte 5 is bits 8 to 15 of
    // h_[1]; a short digest takes only the first digest_size_ bytes.
    out[i] = static_cast<uint8_t>(h_[i / 4] >> (8 * (i % 4)));
  }
  // Restores the keyed initial state, so the same hasher can take a new message with the same key
  // and length.
  Reset();
  return Error();
}

std::array<uint8_t, 32> Blake2s256(ByteView data) {
  std::array<uint8_t, 32> out;
  Error err = Blake2sHasher().Update(data).Final(out);
  // Final fails only on a size mismatch, which a default 32-byte hasher writing into a 32-byte
  // array cannot hit, so any error is treated as fatal.
  if (!err.ok()) detail::FatalError(err);
  return out;
}

Error Blake2s(MutableByteView out, ByteView data, ByteView key) {
  // The digest length is taken from out.size(), so an empty or oversized out, or an over-long key,
  // comes back as an error from New.
  QV_ASSIGN_OR_RETURN(Blake2sHasher hasher, Blake2sHasher::New(out.size(), key));
  return hasher.Update(data).Final(out);
}

std::array<uint8_t, 32> HmacBlake2s(ByteView key, ByteView data) {
  // Keys longer than a block are hashed first, shorter ones zero-padded.
  std::array<uint8_t, kBlake2sBlockSize> block{};
  // A key of exactly 64 bytes is used unhashed; a 65-byte key becomes its 32-byte digest followed
  // by 32 zero bytes.
  if (key.size() > kBlake2sBlockSize) {
    auto hashed = Blake2s256(key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
    SecureZero(hashed);
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<uint8_t, kBlake2sBlockSize> pad;
  // Inner and outer pads use the RFC 2104 constants; pad is overwritten for the outer pass only
  // after the inner digest is complete.
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  std::array<uint8_t, 32> inner;
  Error err = Blake2sHasher().Update(pad).Update(data).Final(inner);
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  std::array<uint8_t, 32> out;
  // The outer hash runs only if the inner one succeeded, and either failure is fatal because every
  // size here is fixed.
  if (err.ok()) err = Blake2sHasher().Update(pad).Update(inner).Final(out);
  if (!err.ok()) detail::FatalError(err);
  SecureZero(block);
  SecureZero(pad);
  SecureZero(inner);
  return out;
}

}  // namespace qv::crypto
