// ML-KEM-768 as FIPS 203 writes it: the ring arithmetic and NTT (section 4.3), sampling
// (section 4.2.2), encoding (section 4.2.1), K-PKE (section 5) and ML-KEM (sections 6 and 7).
//
// Secret-dependent work has no branches and no table look-ups indexed by secret values: products
// are reduced with Montgomery (R = 2^16), sums with Barrett, Compress divides by q through a
// multiplication by 2^32/q, and decapsulation compares and selects with masks.
#include "platform/pq/ml_kem.h"

#include <cstring>

#include "platform/crypto/random.h"
#include "platform/pq/ct_check.h"
#include "platform/pq/sha3.h"

namespace qv::pq {
namespace {

// ML-KEM-768 parameters (FIPS 203 section 8).
constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
// η1 = η2 = 2 for ML-KEM-768, so one sampler serves both.
constexpr size_t kCbdBytes = 64 * 2;  // PRF output for η = 2

constexpr size_t kPolyBytes = 384;                 // ByteEncode12 of one polynomial
constexpr size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr size_t kCtUBytes = kK * 32 * kDu;        // 960
constexpr size_t kCtVBytes = 32 * kDv;             // 128
static_assert(kPolyVecBytes + 32 == kMlKem768EncapsulationKeySize);
static_assert(2 * kPolyVecBytes + 96 == kMlKem768DecapsulationKeySize);
static_assert(kCtUBytes + kCtVBytes == kMlKem768CiphertextSize);

using Poly = std::array<int16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// ---- Arithmetic modulo q ----

constexpr int16_t kQInv = -3327;  // q^-1 mod 2^16, as a signed value

// a * 2^-16 mod q, in (-q, q) for |a| < q * 2^15.
constexpr int16_t MontgomeryReduce(int32_t a) {
  int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQInv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

constexpr int16_t FqMul(int16_t a, int16_t b) {
  return MontgomeryReduce(static_cast<int32_t>(a) * b);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2], with floor(2^26/q) standing in for 1/q.
constexpr int16_t BarrettReduce(int16_t a) {
  constexpr int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  int16_t t = static_cast<int16_t>((kV * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// Maps (-q, q) to [0, q) by adding q to negative values through a sign mask.
constexpr int16_t ToUnsigned(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & kQ)); }

constexpr int ModPow(int base, int exp) {
  int r = 1;
  for (int i = 0; i < exp; ++i) r = r * base % kQ;
  return r;
}

constexpr int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// x * 2^16 mod q, centred, the Montgomery form of a constant.
constexpr int16_t ToMontgomery(int x) {
  int m = static_cast<int>((static_cast<int64_t>(x) << 16) % kQ);
  return static_cast<int16_t>(m > kQ / 2 ? m - kQ : m);
}

constexpr int kZeta = 17;  // a primitive 256-th root of unity modulo q

// ζ^BitRev7(i) for the NTT layers (Algorithms 9 and 10), in Montgomery form.
constexpr std::array<int16_t, 128> MakeZetas() {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = ToMontgomery(ModPow(kZeta, BitRev7(i)));
  return z;
}
// γ_i = ζ^(2 BitRev7(i) + 1) for the base-case products (Algorithm 11), in Montgomery form.
constexpr std::array<int16_t, 128> MakeGammas() {
  std::array<int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = ToMontgomery(ModPow(kZeta, 2 * BitRev7(i) + 1));
  return g;
}
constexpr auto kZetas = MakeZetas();
constexpr auto kGammas = MakeGammas();
static_assert(kZetas[0] == -1044);  // 2^16 mod q, centred

// 128^-1 of Algorithm 10 times R^2: one R cancels the Montgomery factor, the other is left on the
// result so that it cancels the R^-1 of the products that precede every inverse NTT.
constexpr int16_t kInvNttScale = ToMontgomery(ModPow(128, kQ - 2) * ((1 << 16) % kQ) % kQ);
static_assert(kInvNttScale == 1441);
// R^2 mod q: FqMul by it turns a * R^-1 into a.
constexpr int16_t kRSquared = ToMontgomery((1 << 16) % kQ);

// ---- NTT (Algorithms 9 to 12) ----

// Algorithm 9. Input coefficients in (-q, q); output coefficients Barrett-reduced.
void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      int16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        int16_t t = FqMul(zeta, f[j + len]);
        f[j + len] = static_cast<int16_t>(f[j] - t);
        f[j] = static_cast<int16_t>(f[j] + t);
      }
    }
  }
  for (auto& c : f) c = BarrettReduce(c);
}

// Algorithm 10, with the result multiplied by R (see kInvNttScale).
void InvNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      int16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        int16_t t = f[j];
        f[j] = BarrettReduce(static_cast<int16_t>(t + f[j + len]));
        f[j + len] = FqMul(zeta, static_cast<int16_t>(f[j + len] - t));
      }
    }
  }
  for (auto& c : f) c = FqMul(c, kInvNttScale);
}

// h += f * g in the NTT domain (Algorithms 11 and 12), each product carrying a factor R^-1.
void MultiplyNttsAccumulate(const Poly& f, const Poly& g, Poly& h) {
  for (int i = 0; i < 128; ++i) {
    int16_t a0 = f[2 * i], a1 = f[2 * i + 1];
    int16_t b0 = g[2 * i], b1 = g[2 * i + 1];
    int16_t c0 = static_cast<int16_t>(FqMul(FqMul(a1, b1), kGammas[i]) + FqMul(a0, b0));
    int16_t c1 = static_cast<int16_t>(FqMul(a0, b1) + FqMul(a1, b0));
    h[2 * i] = static_cast<int16_t>(h[2 * i] + c0);
    h[2 * i + 1] = static_cast<int16_t>(h[2 * i + 1] + c1);
  }
}

// Σ_j f[j] * g[j] in the NTT domain, reduced, with a factor R^-1.
Poly InnerProduct(const PolyVec& f, const PolyVec& g) {
  Poly h{};
  for (int j = 0; j < kK; ++j) MultiplyNttsAccumulate(f[j], g[j], h);
  for (auto& c : h) c = BarrettReduce(c);
  return h;
}

void Add(Poly& f, const Poly& g) {
  for (int i = 0; i < kN; ++i) f[i] = static_cast<int16_t>(f[i] + g[i]);
}

void Reduce(Poly& f) {
  for (auto& c : f) c = BarrettReduce(c);
}

// ---- Sampling (Algorithms 7 and 8) ----

// Algorithm 7 SampleNTT(ρ || j || i): rejection sampling of 12-bit values below q from SHAKE128.
// ρ is public, so branching on the samples is fine.
void SampleNtt(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& a) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  Shake128 xof;
  xof.Absorb(seed);
  uint8_t buf[3 * Shake128::kRate];  // enough for 256 samples most of the time
  xof.SqueezeBlocks(buf);
  size_t pos = 0, len = sizeof buf;
  int n = 0;
  while (n < kN) {
    if (pos + 3 > len) {
      xof.SqueezeBlocks({buf, Shake128::kRate});
      pos = 0;
      len = Shake128::kRate;
    }
    int d1 = buf[pos] | ((buf[pos + 1] & 0x0f) << 8);
    int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    pos += 3;
    if (d1 < kQ) a[n++] = static_cast<int16_t>(d1);
    if (d2 < kQ && n < kN) a[n++] = static_cast<int16_t>(d2);
  }
}

// Â[i][j] = SampleNTT(ρ || j || i); transposed gives Â^T, which Algorithm 14 uses.
void GenerateMatrix(const uint8_t rho[32], bool transposed, std::array<PolyVec, kK>& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      if (transposed) {
        SampleNtt(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j), a[i][j]);
      } else {
        SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
      }
    }
  }
}

// Algorithm 8 SamplePolyCBD_2(PRF_2(s, b)), bit-sliced: each 4 input bits make one coefficient
// (bit0 + bit1) - (bit2 + bit3).
void SamplePolyCbd2(const uint8_t s[32], uint8_t b, Poly& f) {
  uint8_t input[33];
  std::memcpy(input, s, 32);
  input[32] = b;
  uint8_t buf[kCbdBytes];
  Shake256Digest(input, buf);
  for (int i = 0; i < kN / 8; ++i) {
    uint32_t t = static_cast<uint32_t>(buf[4 * i]) | static_cast<uint32_t>(buf[4 * i + 1]) << 8 |
                 static_cast<uint32_t>(buf[4 * i + 2]) << 16 |
                 static_cast<uint32_t>(buf[4 * i + 3]) << 24;
    uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (int j = 0; j < 8; ++j) {
      int16_t x = static_cast<int16_t>((d >> (4 * j)) & 3);
      int16_t y = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      f[8 * i + j] = static_cast<int16_t>(x - y);
    }
  }
  SecureZero(input, sizeof input);
  SecureZero(buf, sizeof buf);
}

// ---- Compression and encoding (section 4.2.1) ----

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), with 1290167 = floor(2^32 / q) in
// place of the division.
constexpr uint16_t Compress(uint16_t x, int d) {
  uint64_t t = ((static_cast<uint64_t>(x) << d) + 1665) * 1290167;
  return static_cast<uint16_t>((t >> 32) & ((1u << d) - 1));
}
// Decompress_d(y) = round(q y / 2^d).
constexpr int16_t Decompress(uint16_t y, int d) {
  return static_cast<int16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

// The multiplication equals the rounded division for every input the schemes use.
constexpr bool CompressMatchesDivision(int d) {
  for (uint32_t x = 0; x < kQ; ++x) {
    uint32_t exact = (((x << d) * 2 + kQ) / (2 * kQ)) % (1u << d);
    if (Compress(static_cast<uint16_t>(x), d) != exact) return false;
  }
  return true;
}
static_assert(CompressMatchesDivision(1) && CompressMatchesDivision(kDv) &&
              CompressMatchesDivision(kDu));

// ByteEncode12 of a polynomial with coefficients in (-q, q).
void Encode12(const Poly& f, uint8_t out[kPolyBytes]) {
  for (int i = 0; i < kN / 2; ++i) {
    uint16_t a = static_cast<uint16_t>(ToUnsigned(f[2 * i]));
    uint16_t b = static_cast<uint16_t>(ToUnsigned(f[2 * i + 1]));
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

// ByteDecode12 without the reduction mod q: values may be up to 4095.
void Decode12Raw(const uint8_t in[kPolyBytes], uint16_t out[kN]) {
  for (int i = 0; i < kN / 2; ++i) {
    out[2 * i] = static_cast<uint16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    out[2 * i + 1] = static_cast<uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

// ByteDecode12 with values reduced mod q by a masked subtraction (it runs on dk_PKE too).
void Decode12(const uint8_t in[kPolyBytes], Poly& f) {
  uint16_t raw[kN];
  Decode12Raw(in, raw);
  for (int i = 0; i < kN; ++i) {
    int16_t t = static_cast<int16_t>(raw[i] - kQ);
    f[i] = ToUnsigned(t);
  }
  SecureZero(raw, sizeof raw);
}

// ByteEncode_du(Compress_du(u)) for one polynomial: 4 coefficients in 5 bytes.
void CompressEncode10(const Poly& f, uint8_t out[32 * kDu]) {
  for (int i = 0; i < kN / 4; ++i) {
    uint16_t t[4];
    for (int k = 0; k < 4; ++k)
      t[k] = Compress(static_cast<uint16_t>(ToUnsigned(f[4 * i + k])), kDu);
    uint8_t* o = out + 5 * i;
    o[0] = static_cast<uint8_t>(t[0]);
    o[1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    o[2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    o[3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    o[4] = static_cast<uint8_t>(t[3] >> 2);
  }
}

void DecodeDecompress10(const uint8_t in[32 * kDu], Poly& f) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* b = in + 5 * i;
    uint16_t t[4] = {
        static_cast<uint16_t>(b[0] | ((b[1] & 0x03) << 8)),
        static_cast<uint16_t>((b[1] >> 2) | ((b[2] & 0x0f) << 6)),
        static_cast<uint16_t>((b[2] >> 4) | ((b[3] & 0x3f) << 4)),
        static_cast<uint16_t>((b[3] >> 6) | (b[4] << 2)),
    };
    for (int k = 0; k < 4; ++k) f[4 * i + k] = Decompress(t[k], kDu);
  }
}

// ByteEncode_dv(Compress_dv(v)): 2 coefficients per byte.
void CompressEncode4(const Poly& f, uint8_t out[32 * kDv]) {
  for (int i = 0; i < kN / 2; ++i) {
    uint16_t a = Compress(static_cast<uint16_t>(ToUnsigned(f[2 * i])), kDv);
    uint16_t b = Compress(static_cast<uint16_t>(ToUnsigned(f[2 * i + 1])), kDv);
    out[i] = static_cast<uint8_t>(a | (b << 4));
  }
}

void DecodeDecompress4(const uint8_t in[32 * kDv], Poly& f) {
  for (int i = 0; i < kN / 2; ++i) {
    f[2 * i] = Decompress(in[i] & 0x0f, kDv);
    f[2 * i + 1] = Decompress(in[i] >> 4, kDv);
  }
}

// Decompress_1(ByteDecode_1(m)): bit b becomes b * (q+1)/2, through a mask.
void MessageToPoly(const uint8_t m[32], Poly& f) {
  for (int i = 0; i < kN; ++i) {
    int16_t bit = static_cast<int16_t>((m[i / 8] >> (i % 8)) & 1);
    f[i] = static_cast<int16_t>(-bit & ((kQ + 1) / 2));
  }
}

// ByteEncode_1(Compress_1(w)).
void PolyToMessage(const Poly& f, uint8_t m[32]) {
  for (int i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      byte |=
          static_cast<uint8_t>(Compress(static_cast<uint16_t>(ToUnsigned(f[8 * i + j])), 1) << j);
    }
    m[i] = byte;
  }
}

// ---- K-PKE (Algorithms 13 to 15) ----

// Algorithm 13 K-PKE.KeyGen(d): ek_PKE (1184 bytes) and dk_PKE (1152 bytes).
void KPkeKeyGen(const uint8_t d[32], uint8_t ek[kMlKem768EncapsulationKeySize],
                uint8_t dk[kPolyVecBytes]) {
  // (ρ, σ) = G(d || k)
  uint8_t g_in[33];
  std::memcpy(g_in, d, 32);
  g_in[32] = kK;
  std::array<uint8_t, 64> rho_sigma = Sha3_512(g_in);
  Wiper wipe_g(rho_sigma.data(), rho_sigma.size());
  const uint8_t* rho = rho_sigma.data();
  QV_PQ_DECLASSIFY(rho, 32);  // ρ is published in ek
  const uint8_t* sigma = rho_sigma.data() + 32;

  std::array<PolyVec, kK> a;
  GenerateMatrix(rho, /*transposed=*/false, a);

  uint8_t n = 0;
  PolyVec s, e;
  Wiper wipe_s(&s, sizeof s), wipe_e(&e, sizeof e);
  for (int i = 0; i < kK; ++i) SamplePolyCbd2(sigma, n++, s[i]);
  for (int i = 0; i < kK; ++i) SamplePolyCbd2(sigma, n++, e[i]);
  for (int i = 0; i < kK; ++i) Ntt(s[i]);
  for (int i = 0; i < kK; ++i) Ntt(e[i]);

  // t̂ = Â ∘ ŝ + ê
  for (int i = 0; i < kK; ++i) {
    Poly t = InnerProduct(a[i], s);
    for (auto& c : t) c = FqMul(c, kRSquared);  // drop the R^-1 of the products
    Add(t, e[i]);
    Reduce(t);
    Encode12(t, ek + i * kPolyBytes);
  }
  std::memcpy(ek + kPolyVecBytes, rho, 32);
  for (int i = 0; i < kK; ++i) Encode12(s[i], dk + i * kPolyBytes);
}

// Algorithm 14 K-PKE.Encrypt(ek_PKE, m, r). Decode12 reduces mod q, so this also serves the ek
// copy inside dk, which is re-encrypted during decapsulation without a modulus check.
void KPkeEncrypt(const uint8_t ek[kMlKem768EncapsulationKeySize], const uint8_t m[32],
                 const uint8_t r[32], uint8_t c[kMlKem768CiphertextSize]) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) Decode12(ek + i * kPolyBytes, t[i]);
  const uint8_t* rho = ek + kPolyVecBytes;
  std::array<PolyVec, kK> at;
  GenerateMatrix(rho, /*transposed=*/true, at);

  uint8_t n = 0;
  PolyVec y, e1;
  Poly e2, mu;
  Wiper wipe_y(&y, sizeof y), wipe_e1(&e1, sizeof e1), wipe_e2(&e2, sizeof e2),
      wipe_mu(&mu, sizeof mu);
  for (int i = 0; i < kK; ++i) SamplePolyCbd2(r, n++, y[i]);
  for (int i = 0; i < kK; ++i) SamplePolyCbd2(r, n++, e1[i]);
  SamplePolyCbd2(r, n++, e2);
  for (int i = 0; i < kK; ++i) Ntt(y[i]);

  // u = NTT^-1(Â^T ∘ ŷ) + e1
  for (int i = 0; i < kK; ++i) {
    Poly u = InnerProduct(at[i], y);
    InvNtt(u);
    Add(u, e1[i]);
    Reduce(u);
    CompressEncode10(u, c + i * 32 * kDu);
    SecureZero(&u, sizeof u);
  }
  // v = NTT^-1(t̂^T ∘ ŷ) + e2 + μ
  MessageToPoly(m, mu);
  Poly v = InnerProduct(t, y);
  Wiper wipe_v(&v, sizeof v);
  InvNtt(v);
  Add(v, e2);
  Add(v, mu);
  Reduce(v);
  CompressEncode4(v, c + kCtUBytes);
}

// Algorithm 15 K-PKE.Decrypt(dk_PKE, c).
void KPkeDecrypt(const uint8_t dk[kPolyVecBytes], const uint8_t c[kMlKem768CiphertextSize],
                 uint8_t m[32]) {
  PolyVec u, s;
  Poly v;
  Wiper wipe_s(&s, sizeof s), wipe_u(&u, sizeof u), wipe_v(&v, sizeof v);
  for (int i = 0; i < kK; ++i) DecodeDecompress10(c + i * 32 * kDu, u[i]);
  DecodeDecompress4(c + kCtUBytes, v);
  for (int i = 0; i < kK; ++i) Decode12(dk + i * kPolyBytes, s[i]);
  for (int i = 0; i < kK; ++i) Ntt(u[i]);
  // w = v' - NTT^-1(ŝ^T ∘ NTT(u'))
  Poly w = InnerProduct(s, u);
  Wiper wipe_w(&w, sizeof w);
  InvNtt(w);
  for (int i = 0; i < kN; ++i) w[i] = BarrettReduce(static_cast<int16_t>(v[i] - w[i]));
  PolyToMessage(w, m);
}

// Offsets inside dk = dk_PKE || ek || H(ek) || z.
constexpr size_t kDkEkOffset = kPolyVecBytes;
constexpr size_t kDkHashOffset = kDkEkOffset + kMlKem768EncapsulationKeySize;
constexpr size_t kDkZOffset = kDkHashOffset + 32;

// Algorithm 17 ML-KEM.Encaps_internal(ek, m).
MlKem768Encapsulation EncapsInternal(ByteView ek, const uint8_t m[32]) {
  // (K, r) = G(m || H(ek))
  uint8_t g_in[64];
  std::memcpy(g_in, m, 32);
  std::array<uint8_t, 32> h = Sha3_256(ek);
  std::memcpy(g_in + 32, h.data(), 32);
  std::array<uint8_t, 64> kr = Sha3_512(g_in);
  MlKem768Encapsulation out;
  std::memcpy(out.ss.data(), kr.data(), 32);
  KPkeEncrypt(ek.data(), m, kr.data() + 32, out.ct.data());
  SecureZero(g_in, sizeof g_in);
  SecureZero(kr.data(), kr.size());
  return out;
}

}  // namespace

Result<MlKem768KeyPair> MlKem768KeyPairFromSeed(ByteView seed) {
  if (seed.size() != kMlKem768SeedSize) {
    return Error::New(
        StrCat("mlkem768: seed must be ", kMlKem768SeedSize, " bytes, got ", seed.size()));
  }
  // Algorithm 16 ML-KEM.KeyGen_internal(d, z): dk = dk_PKE || ek || H(ek) || z.
  MlKem768KeyPair kp;
  KPkeKeyGen(seed.data(), kp.ek.data(), kp.dk.data());
  std::memcpy(kp.dk.data() + kDkEkOffset, kp.ek.data(), kp.ek.size());
  std::array<uint8_t, 32> h = Sha3_256(kp.ek);
  std::memcpy(kp.dk.data() + kDkHashOffset, h.data(), 32);
  std::memcpy(kp.dk.data() + kDkZOffset, seed.data() + 32, 32);
  return kp;
}

Result<MlKem768KeyPair> MlKem768GenerateKeyPair() {
  SecretArray<kMlKem768SeedSize> seed;
  QV_RETURN_IF_ERROR(Wrap(crypto::RandomBytes(seed.mutable_view()), "mlkem768: seed"));
  return MlKem768KeyPairFromSeed(seed.view());
}

Error MlKem768CheckEncapsulationKey(ByteView ek) {
  // Section 7.2, type check.
  if (ek.size() != kMlKem768EncapsulationKeySize) {
    return Error::New(StrCat("mlkem768: encapsulation key must be ", kMlKem768EncapsulationKeySize,
                             " bytes, got ", ek.size()));
  }
  // Section 7.2, modulus check: ByteEncode12(ByteDecode12(ek)) = ek holds exactly when no 12-bit
  // value is q or more. ek is public, so the position may be reported.
  uint16_t raw[kN];
  for (int i = 0; i < kK; ++i) {
    Decode12Raw(ek.data() + i * kPolyBytes, raw);
    for (int j = 0; j < kN; ++j) {
      if (raw[j] >= kQ) {
        return Error::New(StrCat("mlkem768: encapsulation key coefficient ", i * kN + j, " is ",
                                 raw[j], ", not below q"));
      }
    }
  }
  return {};
}

Result<MlKem768Encapsulation> MlKem768EncapsulateDerand(ByteView ek, ByteView m) {
  QV_RETURN_IF_ERROR(MlKem768CheckEncapsulationKey(ek));
  if (m.size() != kMlKem768EncapsulationRandomSize) {
    return Error::New(StrCat("mlkem768: encapsulation randomness must be ",
                             kMlKem768EncapsulationRandomSize, " bytes, got ", m.size()));
  }
  return EncapsInternal(ek, m.data());
}

Result<MlKem768Encapsulation> MlKem768Encapsulate(ByteView ek) {
  QV_RETURN_IF_ERROR(MlKem768CheckEncapsulationKey(ek));
  // Algorithm 20 ML-KEM.Encaps: m is 32 fresh random bytes.
  SecretArray<kMlKem768EncapsulationRandomSize> m;
  QV_RETURN_IF_ERROR(Wrap(crypto::RandomBytes(m.mutable_view()), "mlkem768: encapsulation"));
  return EncapsInternal(ek, m.data());
}

Result<MlKem768SharedSecret> MlKem768Decapsulate(ByteView dk, ByteView ct) {
  // Section 7.3 input checks: both lengths, and the hash of the embedded ek.
  if (ct.size() != kMlKem768CiphertextSize) {
    return Error::New(StrCat("mlkem768: ciphertext must be ", kMlKem768CiphertextSize,
                             " bytes, got ", ct.size()));
  }
  if (dk.size() != kMlKem768DecapsulationKeySize) {
    return Error::New(StrCat("mlkem768: decapsulation key must be ", kMlKem768DecapsulationKeySize,
                             " bytes, got ", dk.size()));
  }
  ByteView ek = dk.subspan(kDkEkOffset, kMlKem768EncapsulationKeySize);
  ByteView h = dk.subspan(kDkHashOffset, 32);
  ByteView z = dk.subspan(kDkZOffset, 32);
  if (!ConstantTimeEqual(Sha3_256(ek), h)) {
    return Error::New("mlkem768: decapsulation key is corrupt (hash check failed)");
  }

  // Algorithm 18 ML-KEM.Decaps_internal(dk, c).
  uint8_t g_in[64];  // m' || h
  Wiper wipe_g_in(g_in, sizeof g_in);
  KPkeDecrypt(dk.data(), ct.data(), g_in);
  std::memcpy(g_in + 32, h.data(), 32);
  std::array<uint8_t, 64> kr = Sha3_512(g_in);  // (K', r')
  Wiper wipe_kr(kr.data(), kr.size());

  // K̄ = J(z || c)
  MlKem768SharedSecret out;
  Shake256 j;
  j.Absorb(z);
  j.Absorb(ct);
  j.Squeeze(out.mutable_view());

  // c' = K-PKE.Encrypt(ek, m', r'); K' when c' = c, else K̄, chosen without a branch.
  MlKem768Ciphertext c2;
  KPkeEncrypt(ek.data(), g_in, kr.data() + 32, c2.data());
  uint8_t equal = ConstantTimeEqualMask(ct, c2);
  ConstantTimeSelect(equal, {kr.data(), 32}, out.view(), out.mutable_view());
  return out;
}

}  // namespace qv::pq
