#include "platform/pq/sha3.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "platform/pq/secret.h"

namespace qv::pq {
namespace {

constexpr int kRounds = 24;

// rc(t) of FIPS 202 Algorithm 5: the output bit of an 8-bit LFSR with feedback x^8+x^6+x^5+x^4+1.
constexpr uint64_t RcBit(int t) {
  if (t % 255 == 0) return 1;
  unsigned r = 1;  // bit i holds R[i]; R starts as 10000000
  for (int i = 1; i <= t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;  // R[0], R[4], R[5], R[6] ^= R[8], then truncate
    r &= 0xff;
  }
  return r & 1;
}

// ι round constants (Algorithm 6): RC[2^j - 1] = rc(j + 7 ir) for j = 0..6.
constexpr std::array<uint64_t, kRounds> MakeRoundConstants() {
  std::array<uint64_t, kRounds> rc{};
  for (int ir = 0; ir < kRounds; ++ir) {
    for (int j = 0; j <= 6; ++j) rc[ir] |= RcBit(j + 7 * ir) << ((1 << j) - 1);
  }
  return rc;
}

// ρ offsets (Algorithm 2), indexed x + 5y.
constexpr std::array<int, 25> MakeRhoOffsets() {
  std::array<int, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

constexpr auto kRoundConstants = MakeRoundConstants();
constexpr auto kRhoOffsets = MakeRhoOffsets();
static_assert(kRoundConstants[0] == 0x0000000000000001ULL);
static_assert(kRoundConstants[23] == 0x8000000080008008ULL);
static_assert(kRhoOffsets[1] == 1 && kRhoOffsets[24] == 14);

constexpr uint64_t Rotl(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline uint8_t LaneByte(const uint64_t* lanes, size_t i) {
  return static_cast<uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
}
inline void XorLaneByte(uint64_t* lanes, size_t i, uint8_t b) {
  lanes[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}

}  // namespace

void KeccakF1600(uint64_t a[25]) {
  for (int round = 0; round < kRounds; ++round) {
    // θ: each lane absorbs the parity of two neighbouring columns.
    uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 5; ++y) a[x + 5 * y] ^= d;
    }
    // ρ and π: B[x,y] = rot(A[(x+3y) mod 5, x], r[(x+3y) mod 5, x]).
    uint64_t b[25];
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        int src = (x + 3 * y) % 5 + 5 * x;
        b[x + 5 * y] = Rotl(a[src], kRhoOffsets[src]);
      }
    }
    // χ: the only non-linear step, along each row.
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
      }
    }
    // ι
    a[0] ^= kRoundConstants[round];
  }
}

KeccakSponge::KeccakSponge(size_t rate_bytes, uint8_t suffix) : rate_(rate_bytes), suffix_(suffix) {
  assert(rate_bytes % 8 == 0 && rate_bytes < 200);
  Reset();
}

KeccakSponge::~KeccakSponge() { SecureZero(lanes_, sizeof lanes_); }

void KeccakSponge::Reset() {
  std::memset(lanes_, 0, sizeof lanes_);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::Absorb(ByteView data) {
  assert(!squeezing_ && "absorb after squeeze");
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Finish a partly filled block byte by byte.
  while (n > 0 && pos_ != 0) {
    XorLaneByte(lanes_, pos_, *p++);
    --n;
    if (++pos_ == rate_) {
      KeccakF1600(lanes_);
      pos_ = 0;
    }
  }
  // Whole blocks lane by lane.
  while (n >= rate_) {
    for (size_t i = 0; i < rate_ / 8; ++i) lanes_[i] ^= LoadLe64(p + 8 * i);
    KeccakF1600(lanes_);
    p += rate_;
    n -= rate_;
  }
  for (; n > 0; --n) XorLaneByte(lanes_, pos_++, *p++);
}

// Pads with the suffix and pad10*1 (the suffix bits and the first 1 share one byte), then
// switches to squeezing.
void KeccakSponge::Finish() {
  XorLaneByte(lanes_, pos_, suffix_);
  XorLaneByte(lanes_, rate_ - 1, 0x80);
  KeccakF1600(lanes_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::Squeeze(MutableByteView out) {
  if (!squeezing_) Finish();
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      KeccakF1600(lanes_);
      pos_ = 0;
    }
    if (pos_ == 0 && n >= rate_) {
      for (size_t i = 0; i < rate_ / 8; ++i) StoreLe64(p + 8 * i, lanes_[i]);
      p += rate_;
      n -= rate_;
      pos_ = rate_;
      continue;
    }
    size_t take = std::min(n, rate_ - pos_);
    for (size_t i = 0; i < take; ++i) p[i] = LaneByte(lanes_, pos_ + i);
    p += take;
    n -= take;
    pos_ += take;
  }
}

void KeccakSponge::SqueezeBlocks(MutableByteView out) {
  assert(out.size() % rate_ == 0);
  assert(!squeezing_ || pos_ == rate_);
  Squeeze(out);
}

std::array<uint8_t, 32> Sha3_256(ByteView data) {
  KeccakSponge s(136, 0x06);
  s.Absorb(data);
  std::array<uint8_t, 32> out;
  s.Squeeze(out);
  return out;
}

std::array<uint8_t, 64> Sha3_512(ByteView data) {
  KeccakSponge s(72, 0x06);
  s.Absorb(data);
  std::array<uint8_t, 64> out;
  s.Squeeze(out);
  return out;
}

void Shake128Digest(ByteView data, MutableByteView out) {
  Shake128 s;
  s.Absorb(data);
  s.Squeeze(out);
}

void Shake256Digest(ByteView data, MutableByteView out) {
  Shake256 s;
  s.Absorb(data);
  s.Squeeze(out);
}

}  // namespace qv::pq
