// Keccak-f[1600] and the SHA-3 functions of FIPS 202: SHA3-256, SHA3-512, SHAKE128, SHAKE256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.h"

namespace qv::pq {

// Keccak-f[1600] (FIPS 202 section 3.3, 24 rounds) on 25 little-endian 64-bit lanes, lane
// A[x,y] at index x + 5y.
void KeccakF1600(uint64_t lanes[25]);

// The sponge construction over Keccak-f[1600] with a byte-aligned rate and a domain-separation
// suffix (FIPS 202 sections 4 and 6). Absorb any number of times, then squeeze any number of
// times; absorbing after the first squeeze is a programming error.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate_bytes, uint8_t suffix);
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void Absorb(ByteView data);
  void Squeeze(MutableByteView out);
  // Squeezes whole rate-sized blocks; out.size() must be a multiple of rate() and nothing may
  // have been squeezed before except whole blocks.
  void SqueezeBlocks(MutableByteView out);
  // Back to the empty state, ready to absorb a new input.
  void Reset();

  size_t rate() const { return rate_; }

 private:
  void Finish();

  uint64_t lanes_[25];
  size_t rate_;
  size_t pos_;  // bytes absorbed into, or squeezed from, the current block
  uint8_t suffix_;
  bool squeezing_;
};

// SHAKE128: rate 168 bytes, suffix 1111.
class Shake128 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1f) {}
};

// SHAKE256: rate 136 bytes, suffix 1111.
class Shake256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1f) {}
};

std::array<uint8_t, 32> Sha3_256(ByteView data);
std::array<uint8_t, 64> Sha3_512(ByteView data);
// Fills out with SHAKE128(data) or SHAKE256(data) of out.size() bytes.
void Shake128Digest(ByteView data, MutableByteView out);
void Shake256Digest(ByteView data, MutableByteView out);

}  // namespace qv::pq
