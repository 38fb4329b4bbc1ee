// Pieces of ML-DSA-65 that have a simpler, division-based definition in FIPS 204; exposed so
// tests can compare the two on every input.
#pragma once

#include <cstdint>

namespace qv::pq::ml_dsa_internal {

inline constexpr int32_t kQ = 8380417;
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int kD = 13;

// Algorithm 35 Power2Round(r) for r in [0, q): r = r1 * 2^d + r0 with r0 in (-2^(d-1), 2^(d-1)].
void Power2Round(int32_t r, int32_t* r1, int32_t* r0);
// Algorithm 36 Decompose(r) for r in [0, q), without division or branches.
void Decompose(int32_t r, int32_t* r1, int32_t* r0);
// Algorithm 40 UseHint(h, r) for r in [0, q).
int32_t UseHint(bool h, int32_t r);

}  // namespace qv::pq::ml_dsa_internal
