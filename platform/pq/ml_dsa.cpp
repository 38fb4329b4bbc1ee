// ML-DSA-65 as FIPS 204 writes it: arithmetic and the NTT (section 7.5), sampling (section 7.3),
// encodings (sections 7.1 and 7.2), the high/low-bit helpers (section 7.4) and the internal
// algorithms 6 to 8 behind the external interface of algorithms 2 and 3.
//
// Secret data (s1, s2, t0, y, and the signing intermediates) meets no branch and no secret-indexed
// table: products are reduced with Montgomery (R = 2^32), Decompose multiplies instead of
// dividing, and the rejection checks of signing accumulate over every coefficient before the one
// branch on their outcome, which FIPS 204 lets a signer reveal. The rejection sampling of s1 and s2
// (Algorithm 31) and of the challenge (Algorithm 29) branches on the discarded samples only.
#include "platform/pq/ml_dsa.h"

#include <cstring>
#include <memory>

#include "platform/crypto/random.h"
#include "platform/pq/ct_check.h"
#include "platform/pq/ml_dsa_internal.h"
#include "platform/pq/sha3.h"

namespace qv::pq {
namespace ml_dsa_internal {

void Power2Round(int32_t r, int32_t* r1, int32_t* r0) {
  // r1 = round(r / 2^d) with ties down, which leaves r0 in (-2^(d-1), 2^(d-1)].
  *r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  *r0 = r - (*r1 << kD);
}

void Decompose(int32_t r, int32_t* r1, int32_t* r0) {
  // r1 = round(r / 2γ2) computed as (ceil(r / 128) * 1025 + 2^21) >> 22, since
  // 2γ2 = 128 * 4092 and 1025 / 2^22 ≈ 1 / 4092. The corner case of Algorithm 36,
  // r - r0 = q - 1, rounds to 16, which the mask turns into r1 = 0.
  int32_t a1 = (r + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  int32_t a0 = r - a1 * 2 * kGamma2;
  // Only in the corner case is r0 above (q-1)/2; subtracting q there gives Algorithm 36's
  // (r mod± 2γ2) - 1.
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  *r1 = a1;
  *r0 = a0;
}

int32_t UseHint(bool h, int32_t r) {
  constexpr int32_t kM = (kQ - 1) / (2 * kGamma2);  // 16
  int32_t r1, r0;
  Decompose(r, &r1, &r0);
  if (!h) return r1;
  return r0 > 0 ? (r1 + 1) & (kM - 1) : (r1 - 1) & (kM - 1);
}

}  // namespace ml_dsa_internal

namespace {

using ml_dsa_internal::Decompose;
using ml_dsa_internal::kD;
using ml_dsa_internal::kGamma2;
using ml_dsa_internal::kQ;
using ml_dsa_internal::Power2Round;
using ml_dsa_internal::UseHint;

// ML-DSA-65 parameters (FIPS 204 section 4, table 1).
constexpr int kN = 256;
constexpr int kTau = 49;
constexpr int kLambda = 192;
constexpr int kCTildeBytes = kLambda / 4;  // 48
constexpr int32_t kGamma1 = 1 << 19;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr int kEta = 4;
constexpr int32_t kBeta = kTau * kEta;  // 196
constexpr int kOmega = 55;

constexpr size_t kT1Bytes = 32 * 10;  // SimpleBitPack(t1, 2^10 - 1)
constexpr size_t kEtaBytes = 32 * 4;  // BitPack(s, η, η)
constexpr size_t kT0Bytes = 32 * kD;  // BitPack(t0, 2^12 - 1, 2^12)
constexpr size_t kZBytes = 32 * 20;   // BitPack(z, γ1 - 1, γ1)
constexpr size_t kW1Bytes = 32 * 4;   // SimpleBitPack(w1, 15)
constexpr size_t kTrBytes = 64;
static_assert(32 + kK * kT1Bytes == kMlDsa65PublicKeySize);
static_assert(32 + 32 + kTrBytes + (kL + kK) * kEtaBytes + kK * kT0Bytes == kMlDsa65PrivateKeySize);
static_assert(kCTildeBytes + kL * kZBytes + kOmega + kK == kMlDsa65SignatureSize);

// Private key layout: ρ || K || tr || s1 || s2 || t0.
constexpr size_t kSkKOffset = 32;
constexpr size_t kSkTrOffset = 64;
constexpr size_t kSkS1Offset = kSkTrOffset + kTrBytes;
constexpr size_t kSkS2Offset = kSkS1Offset + kL * kEtaBytes;
constexpr size_t kSkT0Offset = kSkS2Offset + kK * kEtaBytes;

using Poly = std::array<int32_t, kN>;
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using Matrix = std::array<VecL, kK>;  // Â[r][s], k rows of l columns

// ---- Arithmetic modulo q ----

constexpr int32_t kQInv = 58728449;  // q^-1 mod 2^32

// a * 2^-32 mod q, in (-q, q) for |a| < 2^31 q.
constexpr int32_t MontgomeryReduce(int64_t a) {
  int32_t t = static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(a)) * kQInv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

constexpr int32_t MulMont(int32_t a, int32_t b) {
  return MontgomeryReduce(static_cast<int64_t>(a) * b);
}

// A representative of a mod q in [-6283008, 6283008] for a <= 2^31 - 2^22 - 1.
constexpr int32_t Reduce32(int32_t a) {
  int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative value through its sign mask.
constexpr int32_t CAddQ(int32_t a) { return a + ((a >> 31) & kQ); }
// a mod q in [0, q).
constexpr int32_t Freeze(int32_t a) { return CAddQ(Reduce32(a)); }
// a mod± q in [-(q-1)/2, (q-1)/2].
constexpr int32_t Centered(int32_t a) {
  int32_t f = Freeze(a);
  return f - ((((kQ - 1) / 2) - f) >> 31 & kQ);
}

constexpr int64_t ModPow(int64_t base, int64_t exp) {
  int64_t r = 1;
  base %= kQ;
  while (exp > 0) {
    if (exp & 1) r = r * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return r;
}

constexpr int BitRev8(int i) {
  int r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

constexpr int64_t kR = (int64_t{1} << 32) % kQ;  // 2^32 mod q

// ζ^BitRev8(i) * 2^32 mod q, centred: Algorithm 41's table in Montgomery form.
constexpr std::array<int32_t, kN> MakeZetas() {
  constexpr int64_t kZeta = 1753;  // a primitive 512-th root of unity modulo q
  std::array<int32_t, kN> z{};
  for (int i = 0; i < kN; ++i) {
    int64_t m = ModPow(kZeta, BitRev8(i)) * kR % kQ;
    z[i] = static_cast<int32_t>(m > kQ / 2 ? m - kQ : m);
  }
  return z;
}
constexpr auto kZetas = MakeZetas();
static_assert(kZetas[1] == 25847);

// 256^-1 of Algorithm 42 times R^2 (one R undone by the reduction, one cancelling the R^-1 of
// the products before the inverse transform).
constexpr int32_t kInvNttScale = static_cast<int32_t>(ModPow(256, kQ - 2) * kR % kQ * kR % kQ);
static_assert(kInvNttScale == 41978);

// ---- NTT (Algorithms 41 to 45) ----

// Algorithm 41. Coefficients grow by at most q per layer; no reduction is needed for inputs
// below q in magnitude.
void Ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      int32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        int32_t t = MulMont(z, w[j + len]);
        w[j + len] = w[j] - t;
        w[j] = w[j] + t;
      }
    }
  }
}

// Algorithm 42, with the result multiplied by R. Inputs below q in magnitude; outputs too.
void InvNtt(Poly& w) {
  int m = 256;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      int32_t z = -kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        int32_t t = w[j];
        w[j] = t + w[j + len];
        w[j + len] = MulMont(z, t - w[j + len]);
      }
    }
  }
  for (auto& c : w) c = MulMont(c, kInvNttScale);
}

// Algorithm 45 MultiplyNTT (carrying a factor R^-1).
void PointwiseMul(const Poly& a, const Poly& b, Poly& out) {
  for (int i = 0; i < kN; ++i) out[i] = MulMont(a[i], b[i]);
}

// Σ_s a[s] ∘ b[s], reduced for the inverse transform.
void InnerProduct(const VecL& a, const VecL& b, Poly& out) {
  for (int i = 0; i < kN; ++i) {
    int64_t acc = 0;
    for (int s = 0; s < kL; ++s) acc += MulMont(a[s][i], b[s][i]);
    out[i] = Reduce32(static_cast<int32_t>(acc));
  }
}

// ---- Sampling (Algorithms 29 to 34) ----

// Algorithm 30 RejNTTPoly(ρ || s || r) with Algorithm 14 CoeffFromThreeBytes. ρ is public.
void RejNttPoly(const uint8_t rho[32], uint8_t s, uint8_t r, Poly& a) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = s;
  seed[33] = r;
  Shake128 g;
  g.Absorb(seed);
  uint8_t buf[5 * Shake128::kRate];
  g.SqueezeBlocks(buf);
  size_t pos = 0, len = sizeof buf;
  int j = 0;
  while (j < kN) {
    if (pos + 3 > len) {
      g.SqueezeBlocks({buf, Shake128::kRate});
      pos = 0;
      len = Shake128::kRate;
    }
    int32_t z = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16);
    pos += 3;
    if (z < kQ) a[j++] = z;
  }
}

// Row r of Algorithm 32 ExpandA(ρ): Â[r][s] = RejNTTPoly(ρ || s || r). Callers that use each
// row once generate rows as they go instead of holding the whole matrix.
void ExpandARow(const uint8_t rho[32], int r, VecL& row) {
  for (int s = 0; s < kL; ++s) {
    RejNttPoly(rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r), row[s]);
  }
}

// Algorithm 32 ExpandA(ρ).
void ExpandA(const uint8_t rho[32], Matrix& a) {
  for (int r = 0; r < kK; ++r) ExpandARow(rho, r, a[r]);
}

// Algorithm 31 RejBoundedPoly(ρ' || IntegerToBytes(index, 2)) with Algorithm 15
// CoeffFromHalfByte for η = 4: a nibble b < 9 gives η - b.
void RejBoundedPoly(const uint8_t rho_prime[64], uint16_t index, Poly& a) {
  uint8_t seed[66];
  std::memcpy(seed, rho_prime, 64);
  seed[64] = static_cast<uint8_t>(index);
  seed[65] = static_cast<uint8_t>(index >> 8);
  Shake256 h;
  h.Absorb(seed);
  uint8_t buf[Shake256::kRate];
  int j = 0;
  while (j < kN) {
    h.SqueezeBlocks(buf);
    // Only which nibbles are rejected may show; the kept ones stay uniform in [0, 2η].
    QV_PQ_DECLASSIFY(buf, sizeof buf);
    for (size_t i = 0; i < sizeof buf && j < kN; ++i) {
      int32_t z0 = buf[i] & 0x0f;
      int32_t z1 = buf[i] >> 4;
      if (z0 < 9) a[j++] = kEta - z0;
      if (z1 < 9 && j < kN) a[j++] = kEta - z1;
    }
  }
  SecureZero(seed, sizeof seed);
  SecureZero(buf, sizeof buf);
}

// Algorithm 33 ExpandS(ρ').
void ExpandS(const uint8_t rho_prime[64], VecL& s1, VecK& s2) {
  for (int r = 0; r < kL; ++r) RejBoundedPoly(rho_prime, static_cast<uint16_t>(r), s1[r]);
  for (int r = 0; r < kK; ++r) RejBoundedPoly(rho_prime, static_cast<uint16_t>(r + kL), s2[r]);
}

// Packs n values of width bits each, least significant bit first (Algorithms 16 and 17 after
// the values have been offset into [0, 2^width)).
void PackBits(const uint32_t* v, int n, int width, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < n; ++i) {
    acc |= static_cast<uint64_t>(v[i]) << bits;
    bits += width;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// The inverse of PackBits (Algorithms 18 and 19 before the offset is removed).
void UnpackBits(const uint8_t* in, int n, int width, uint32_t* v) {
  uint64_t acc = 0;
  int bits = 0;
  const uint64_t mask = (uint64_t{1} << width) - 1;
  for (int i = 0; i < n; ++i) {
    while (bits < width) {
      acc |= static_cast<uint64_t>(*in++) << bits;
      bits += 8;
    }
    v[i] = static_cast<uint32_t>(acc & mask);
    acc >>= width;
    bits -= width;
  }
}

// BitPack(w, a, b): each coefficient stored as b - w.
void BitPack(const Poly& w, int32_t b, int width, uint8_t* out) {
  uint32_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = static_cast<uint32_t>(b - w[i]);
  PackBits(v, kN, width, out);
  SecureZero(v, sizeof v);
}

// BitUnpack(v, a, b): each coefficient read as b - v.
void BitUnpack(const uint8_t* in, int32_t b, int width, Poly& w) {
  uint32_t v[kN];
  UnpackBits(in, kN, width, v);
  for (int i = 0; i < kN; ++i) w[i] = b - static_cast<int32_t>(v[i]);
  SecureZero(v, sizeof v);
}

// Algorithm 34 ExpandMask(ρ'', κ): y[r] = BitUnpack(H(ρ'' || IntegerToBytes(κ + r, 2), 640),
// γ1 - 1, γ1).
void ExpandMask(const uint8_t rho2[64], uint16_t kappa, VecL& y) {
  uint8_t seed[66];
  std::memcpy(seed, rho2, 64);
  uint8_t buf[kZBytes];
  for (int r = 0; r < kL; ++r) {
    uint16_t n = static_cast<uint16_t>(kappa + r);
    seed[64] = static_cast<uint8_t>(n);
    seed[65] = static_cast<uint8_t>(n >> 8);
    Shake256Digest(seed, buf);
    BitUnpack(buf, kGamma1, 20, y[r]);
  }
  SecureZero(seed, sizeof seed);
  SecureZero(buf, sizeof buf);
}

// Algorithm 29 SampleInBall(c̃): τ coefficients ±1, the rest 0.
void SampleInBall(const uint8_t* c_tilde, Poly& c) {
  Shake256 h;
  h.Absorb({c_tilde, static_cast<size_t>(kCTildeBytes)});
  uint8_t s[8];
  h.Squeeze(s);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(s[i]) << (8 * i);
  c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    uint8_t j;
    do {
      h.Squeeze({&j, 1});
    } while (j > i);
    c[i] = c[j];
    c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

// ---- Encodings (Algorithms 22 to 28) ----

// Algorithm 22 pkEncode(ρ, t1).
void PkEncode(const uint8_t rho[32], const VecK& t1, uint8_t* pk) {
  std::memcpy(pk, rho, 32);
  for (int i = 0; i < kK; ++i) {
    uint32_t v[kN];
    for (int j = 0; j < kN; ++j) v[j] = static_cast<uint32_t>(t1[i][j]);
    PackBits(v, kN, 10, pk + 32 + i * kT1Bytes);
  }
}

// Algorithm 23 pkDecode(pk).
void PkDecode(const uint8_t* pk, VecK& t1) {
  for (int i = 0; i < kK; ++i) {
    uint32_t v[kN];
    UnpackBits(pk + 32 + i * kT1Bytes, kN, 10, v);
    for (int j = 0; j < kN; ++j) t1[i][j] = static_cast<int32_t>(v[j]);
  }
}

// Algorithm 24 skEncode(ρ, K, tr, s1, s2, t0).
void SkEncode(const uint8_t rho[32], const uint8_t key[32], const uint8_t tr[64], const VecL& s1,
              const VecK& s2, const VecK& t0, uint8_t* sk) {
  std::memcpy(sk, rho, 32);
  std::memcpy(sk + kSkKOffset, key, 32);
  std::memcpy(sk + kSkTrOffset, tr, kTrBytes);
  for (int i = 0; i < kL; ++i) BitPack(s1[i], kEta, 4, sk + kSkS1Offset + i * kEtaBytes);
  for (int i = 0; i < kK; ++i) BitPack(s2[i], kEta, 4, sk + kSkS2Offset + i * kEtaBytes);
  for (int i = 0; i < kK; ++i) BitPack(t0[i], 1 << (kD - 1), kD, sk + kSkT0Offset + i * kT0Bytes);
}

// BitUnpack(·, η, η) of one s1 or s2 polynomial; returns all-ones when a 4-bit value exceeds 2η,
// which no key generation produces. Accumulated without a branch on the secret values.
uint32_t UnpackEta(const uint8_t* in, Poly& s) {
  uint32_t v[kN];
  UnpackBits(in, kN, 4, v);
  uint32_t bad = 0;
  for (int i = 0; i < kN; ++i) {
    bad |= static_cast<uint32_t>(static_cast<int32_t>(2 * kEta - v[i]) >> 31);
    s[i] = kEta - static_cast<int32_t>(v[i]);
  }
  SecureZero(v, sizeof v);
  return bad;
}

struct DecodedPrivateKey {
  VecL s1;
  VecK s2, t0;
  ~DecodedPrivateKey() { SecureZero(this, sizeof *this); }
};

// Algorithm 25 skDecode(sk), refusing s1 and s2 coefficients outside [-η, η].
Error SkDecode(const uint8_t* sk, DecodedPrivateKey& out) {
  uint32_t bad = 0;
  for (int i = 0; i < kL; ++i) bad |= UnpackEta(sk + kSkS1Offset + i * kEtaBytes, out.s1[i]);
  for (int i = 0; i < kK; ++i) bad |= UnpackEta(sk + kSkS2Offset + i * kEtaBytes, out.s2[i]);
  for (int i = 0; i < kK; ++i)
    BitUnpack(sk + kSkT0Offset + i * kT0Bytes, 1 << (kD - 1), kD, out.t0[i]);
  QV_PQ_DECLASSIFY(&bad, sizeof bad);  // a malformed key is refused, a good one always passes
  if (bad != 0) return Error::New("mldsa65: private key has s1 or s2 coefficients out of range");
  return {};
}

// Algorithm 28 w1Encode(w1).
void W1Encode(const VecK& w1, uint8_t out[kK * kW1Bytes]) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN / 2; ++j) {
      out[i * kW1Bytes + j] = static_cast<uint8_t>(w1[i][2 * j] | (w1[i][2 * j + 1] << 4));
    }
  }
}

// Algorithm 20 HintBitPack(h): the indices of the ones of each polynomial, then the running
// counts. h is part of the signature being produced, so it may steer branches.
void HintBitPack(const VecK& h, uint8_t* y) {
  std::memset(y, 0, kOmega + kK);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      if (h[i][j] != 0) y[index++] = static_cast<uint8_t>(j);
    }
    y[kOmega + i] = static_cast<uint8_t>(index);
  }
}

// Algorithm 21 HintBitUnpack(y); false for a malformed encoding.
bool HintBitUnpack(const uint8_t* y, VecK& h) {
  for (auto& p : h) p.fill(0);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    int limit = y[kOmega + i];
    // Counts must not go backwards or past ω.
    if (limit < index || limit > kOmega) return false;
    int first = index;
    while (index < limit) {
      // Indices within one polynomial must be strictly increasing, so each h has one encoding.
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
      ++index;
    }
  }
  // Unused index slots must be zero, for the same reason.
  for (int i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

// ---- Norm checks ----

// Non-zero when some coefficient of p has |p mod± q| >= bound; every coefficient is examined.
uint32_t ExceedsNorm(const Poly& p, int32_t bound) {
  uint32_t bad = 0;
  for (int32_t c : p) {
    int32_t a = Centered(c);
    int32_t abs = a - ((a >> 31) & (2 * a));
    bad |= static_cast<uint32_t>((bound - 1 - abs) >> 31);
  }
  return bad;
}

// ---- Messages ----

// M' = 0x00 || len(ctx) || ctx || M absorbed after tr, squeezed to μ (Algorithm 2 lines 10 and
// Algorithm 7 line 6).
void ComputeMu(const uint8_t tr[64], ByteView msg, ByteView ctx, uint8_t mu[64]) {
  Shake256 h;
  h.Absorb({tr, kTrBytes});
  uint8_t prefix[2] = {0, static_cast<uint8_t>(ctx.size())};
  h.Absorb(prefix);
  h.Absorb(ctx);
  h.Absorb(msg);
  h.Squeeze({mu, 64});
}

// ---- Algorithm 7 ML-DSA.Sign_internal, from μ ----

MlDsa65Signature SignInternal(const uint8_t* sk, const DecodedPrivateKey& key, const uint8_t mu[64],
                              const uint8_t rnd[32]) {
  const uint8_t* rho = sk;
  const uint8_t* k_seed = sk + kSkKOffset;

  struct Secrets {
    VecL s1_hat, y, z;
    VecK s2_hat, t0_hat, w, w1, cs2, ct0, r, h;
    Poly c_hat, c, r0;
    uint8_t rho2[64];
    uint8_t w1_bytes[kK * kW1Bytes];
    ~Secrets() { SecureZero(this, sizeof *this); }
  };
  auto sec = std::make_unique<Secrets>();
  for (int i = 0; i < kL; ++i) {
    sec->s1_hat[i] = key.s1[i];
    Ntt(sec->s1_hat[i]);
  }
  for (int i = 0; i < kK; ++i) {
    sec->s2_hat[i] = key.s2[i];
    Ntt(sec->s2_hat[i]);
    sec->t0_hat[i] = key.t0[i];
    Ntt(sec->t0_hat[i]);
  }
  auto a = std::make_unique<Matrix>();
  ExpandA(rho, *a);

  // ρ'' = H(K || rnd || μ, 64)
  {
    Shake256 h;
    h.Absorb({k_seed, 32});
    h.Absorb({rnd, 32});
    h.Absorb({mu, 64});
    h.Squeeze(sec->rho2);
  }

  MlDsa65Signature sig;
  uint8_t* c_tilde = sig.data();
  for (uint16_t kappa = 0;; kappa = static_cast<uint16_t>(kappa + kL)) {
    ExpandMask(sec->rho2, kappa, sec->y);
    // w = NTT^-1(Â ∘ NTT(y)), then w1 = HighBits(w)
    VecL y_hat = sec->y;
    for (auto& p : y_hat) Ntt(p);
    for (int i = 0; i < kK; ++i) {
      InnerProduct((*a)[i], y_hat, sec->w[i]);
      InvNtt(sec->w[i]);
      for (int j = 0; j < kN; ++j) {
        int32_t low;
        sec->w[i][j] = Freeze(sec->w[i][j]);
        Decompose(sec->w[i][j], &sec->w1[i][j], &low);
      }
    }
    SecureZero(&y_hat, sizeof y_hat);
    // c̃ = H(μ || w1Encode(w1), λ/4)
    W1Encode(sec->w1, sec->w1_bytes);
    {
      Shake256 h;
      h.Absorb({mu, 64});
      h.Absorb(sec->w1_bytes);
      h.Squeeze({c_tilde, static_cast<size_t>(kCTildeBytes)});
    }
    // c̃ is published in the signature (or discarded with a rejected attempt).
    QV_PQ_DECLASSIFY(c_tilde, kCTildeBytes);
    SampleInBall(c_tilde, sec->c);
    sec->c_hat = sec->c;
    Ntt(sec->c_hat);

    // z = y + ⟨⟨c s1⟩⟩
    uint32_t reject = 0;
    for (int i = 0; i < kL; ++i) {
      Poly cs1;
      PointwiseMul(sec->c_hat, sec->s1_hat[i], cs1);
      InvNtt(cs1);
      for (int j = 0; j < kN; ++j) sec->z[i][j] = Centered(sec->y[i][j] + cs1[j]);
      SecureZero(&cs1, sizeof cs1);
      reject |= ExceedsNorm(sec->z[i], kGamma1 - kBeta);
    }
    // r0 = LowBits(w - ⟨⟨c s2⟩⟩)
    for (int i = 0; i < kK; ++i) {
      PointwiseMul(sec->c_hat, sec->s2_hat[i], sec->cs2[i]);
      InvNtt(sec->cs2[i]);
      for (int j = 0; j < kN; ++j) {
        int32_t r1;
        sec->r[i][j] = Freeze(sec->w[i][j] - sec->cs2[i][j]);
        Decompose(sec->r[i][j], &r1, &sec->r0[j]);
      }
      reject |= ExceedsNorm(sec->r0, kGamma2 - kBeta);
    }
    // The rejection outcome is the one thing about this iteration that may be revealed.
    QV_PQ_DECLASSIFY(&reject, sizeof reject);
    if (reject != 0) continue;

    // ⟨⟨c t0⟩⟩ and h = MakeHint(-⟨⟨c t0⟩⟩, w - ⟨⟨c s2⟩⟩ + ⟨⟨c t0⟩⟩)
    int32_t weight = 0;
    for (int i = 0; i < kK; ++i) {
      PointwiseMul(sec->c_hat, sec->t0_hat[i], sec->ct0[i]);
      InvNtt(sec->ct0[i]);
      reject |= ExceedsNorm(sec->ct0[i], kGamma2);
      for (int j = 0; j < kN; ++j) {
        // Algorithm 39 MakeHint(z, r): HighBits(r) != HighBits(r + z), with
        // r = w - cs2 + ct0 and r + z = w - cs2.
        int32_t r1, v1, low;
        Decompose(Freeze(sec->r[i][j] + sec->ct0[i][j]), &r1, &low);
        Decompose(sec->r[i][j], &v1, &low);
        int32_t diff = r1 ^ v1;
        int32_t bit = static_cast<int32_t>(
            (static_cast<uint32_t>(diff) | -static_cast<uint32_t>(diff)) >> 31);
        sec->h[i][j] = bit;
        weight += bit;
      }
    }
    reject |= static_cast<uint32_t>((kOmega - weight) >> 31);
    QV_PQ_DECLASSIFY(&reject, sizeof reject);
    if (reject != 0) continue;
    QV_PQ_DECLASSIFY(&sec->h, sizeof sec->h);  // the hint is part of the signature

    // σ = sigEncode(c̃, z mod± q, h)
    for (int i = 0; i < kL; ++i) {
      BitPack(sec->z[i], kGamma1, 20, sig.data() + kCTildeBytes + i * kZBytes);
    }
    HintBitPack(sec->h, sig.data() + kCTildeBytes + kL * kZBytes);
    return sig;
  }
}

}  // namespace

Result<MlDsa65KeyPair> MlDsa65KeyPairFromSeed(ByteView seed) {
  if (seed.size() != kMlDsa65SeedSize) {
    return Error::New(
        StrCat("mldsa65: seed must be ", kMlDsa65SeedSize, " bytes, got ", seed.size()));
  }
  // Algorithm 6 ML-DSA.KeyGen_internal(ξ): (ρ, ρ', K) = H(ξ || k || l, 128).
  uint8_t expanded[128];
  Wiper wipe_expanded(expanded, sizeof expanded);
  {
    Shake256 h;
    h.Absorb(seed);
    uint8_t kl[2] = {kK, kL};
    h.Absorb(kl);
    h.Squeeze(expanded);
  }
  const uint8_t* rho = expanded;
  QV_PQ_DECLASSIFY(rho, 32);  // ρ is published in pk
  const uint8_t* rho_prime = expanded + 32;
  const uint8_t* key = expanded + 96;

  struct Secrets {
    VecL s1, s1_hat;
    VecK s2, t, t0;
    ~Secrets() { SecureZero(this, sizeof *this); }
  };
  auto sec = std::make_unique<Secrets>();
  ExpandS(rho_prime, sec->s1, sec->s2);

  // t = NTT^-1(Â ∘ NTT(s1)) + s2, then (t1, t0) = Power2Round(t)
  sec->s1_hat = sec->s1;
  for (auto& p : sec->s1_hat) Ntt(p);
  VecK t1;
  VecL a_row;
  for (int i = 0; i < kK; ++i) {
    ExpandARow(rho, i, a_row);
    InnerProduct(a_row, sec->s1_hat, sec->t[i]);
    InvNtt(sec->t[i]);
    for (int j = 0; j < kN; ++j) {
      Power2Round(Freeze(sec->t[i][j] + sec->s2[i][j]), &t1[i][j], &sec->t0[i][j]);
    }
  }

  MlDsa65KeyPair kp;
  PkEncode(rho, t1, kp.pk.data());
  uint8_t tr[kTrBytes];
  Shake256Digest(kp.pk, tr);
  SkEncode(rho, key, tr, sec->s1, sec->s2, sec->t0, kp.sk.data());
  return kp;
}

Result<MlDsa65KeyPair> MlDsa65GenerateKeyPair() {
  SecretArray<kMlDsa65SeedSize> seed;
  QV_RETURN_IF_ERROR(Wrap(crypto::RandomBytes(seed.mutable_view()), "mldsa65: seed"));
  return MlDsa65KeyPairFromSeed(seed.view());
}

Result<MlDsa65Signature> MlDsa65SignMu(ByteView sk, ByteView mu, ByteView rnd) {
  if (sk.size() != kMlDsa65PrivateKeySize) {
    return Error::New(
        StrCat("mldsa65: private key must be ", kMlDsa65PrivateKeySize, " bytes, got ", sk.size()));
  }
  if (mu.size() != kMlDsa65MuSize) {
    return Error::New(StrCat("mldsa65: mu must be ", kMlDsa65MuSize, " bytes, got ", mu.size()));
  }
  if (rnd.size() != kMlDsa65RandomSize) {
    return Error::New(
        StrCat("mldsa65: rnd must be ", kMlDsa65RandomSize, " bytes, got ", rnd.size()));
  }
  auto key = std::make_unique<DecodedPrivateKey>();
  QV_RETURN_IF_ERROR(SkDecode(sk.data(), *key));
  return SignInternal(sk.data(), *key, mu.data(), rnd.data());
}

Result<MlDsa65Signature> MlDsa65Sign(ByteView sk, ByteView msg, ByteView ctx) {
  // Algorithm 2 ML-DSA.Sign, deterministic variant.
  if (ctx.size() > kMlDsa65MaxContextSize) {
    return Error::New(StrCat("mldsa65: context must be at most ", kMlDsa65MaxContextSize,
                             " bytes, got ", ctx.size()));
  }
  if (sk.size() != kMlDsa65PrivateKeySize) {
    return Error::New(
        StrCat("mldsa65: private key must be ", kMlDsa65PrivateKeySize, " bytes, got ", sk.size()));
  }
  uint8_t mu[kMlDsa65MuSize];
  ComputeMu(sk.data() + kSkTrOffset, msg, ctx, mu);
  const uint8_t rnd[kMlDsa65RandomSize] = {};
  return MlDsa65SignMu(sk, mu, rnd);
}

Result<std::array<uint8_t, kMlDsa65MuSize>> MlDsa65ComputeMu(ByteView pk, ByteView msg,
                                                             ByteView ctx) {
  if (pk.size() != kMlDsa65PublicKeySize) {
    return Error::New(
        StrCat("mldsa65: public key must be ", kMlDsa65PublicKeySize, " bytes, got ", pk.size()));
  }
  if (ctx.size() > kMlDsa65MaxContextSize) {
    return Error::New(StrCat("mldsa65: context must be at most ", kMlDsa65MaxContextSize,
                             " bytes, got ", ctx.size()));
  }
  uint8_t tr[kTrBytes];
  Shake256Digest(pk, tr);
  std::array<uint8_t, kMlDsa65MuSize> mu;
  ComputeMu(tr, msg, ctx, mu.data());
  return mu;
}

bool MlDsa65Verify(ByteView pk, ByteView msg, ByteView sig, ByteView ctx) {
  // Algorithm 3 ML-DSA.Verify and Algorithm 8 ML-DSA.Verify_internal. Everything here is
  // public, so the checks may return early.
  if (pk.size() != kMlDsa65PublicKeySize || sig.size() != kMlDsa65SignatureSize ||
      ctx.size() > kMlDsa65MaxContextSize) {
    return false;
  }
  // sigDecode (Algorithm 27), with the bound on z checked first because it is cheap.
  const uint8_t* c_tilde = sig.data();
  VecL z;
  for (int i = 0; i < kL; ++i) {
    BitUnpack(sig.data() + kCTildeBytes + i * kZBytes, kGamma1, 20, z[i]);
    if (ExceedsNorm(z[i], kGamma1 - kBeta) != 0) return false;
  }
  VecK h;
  if (!HintBitUnpack(sig.data() + kCTildeBytes + kL * kZBytes, h)) return false;

  VecK t1;
  PkDecode(pk.data(), t1);
  uint8_t tr[kTrBytes];
  Shake256Digest(pk, tr);
  uint8_t mu[64];
  ComputeMu(tr, msg, ctx, mu);

  // w'_Approx = NTT^-1(Â ∘ NTT(z) - NTT(c) ∘ NTT(t1 · 2^d)), one row of Â at a time, and
  // w1' = UseHint(h, w'_Approx).
  Poly c_hat;
  SampleInBall(c_tilde, c_hat);
  Ntt(c_hat);
  for (auto& p : z) Ntt(p);
  VecK w1;
  VecL a_row;
  for (int i = 0; i < kK; ++i) {
    Poly w, ct1;
    ExpandARow(pk.data(), i, a_row);
    InnerProduct(a_row, z, w);
    for (auto& c : t1[i]) c <<= kD;
    Ntt(t1[i]);
    PointwiseMul(c_hat, t1[i], ct1);
    for (int j = 0; j < kN; ++j) w[j] = Reduce32(w[j] - ct1[j]);
    InvNtt(w);
    for (int j = 0; j < kN; ++j) w1[i][j] = UseHint(h[i][j] != 0, Freeze(w[j]));
  }
  // c̃' = H(μ || w1Encode(w1'), λ/4)
  uint8_t w1_bytes[kK * kW1Bytes];
  W1Encode(w1, w1_bytes);
  uint8_t c_tilde2[kCTildeBytes];
  Shake256 hash;
  hash.Absorb(mu);
  hash.Absorb(w1_bytes);
  hash.Squeeze(c_tilde2);
  return ConstantTimeEqual({c_tilde, static_cast<size_t>(kCTildeBytes)}, c_tilde2);
}

}  // namespace qv::pq
