// Secret buffers and the constant-time primitives the schemes use on secret data: wiping, and
// comparison and selection through masks instead of branches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.h"
#include "platform/crypto/constant_time.h"

namespace qv::pq {

// Keys and shared secrets are the crypto library's self-wiping holders, so they pass unchanged
// to the code that mixes them with X25519 or Ed25519 material.
template <size_t N>
using SecretArray = crypto::SecretArray<N>;

// Wipes a raw buffer (stack arrays of intermediates) so the stores survive optimisation.
inline void SecureZero(void* data, size_t size) {
  crypto::SecureZero({static_cast<uint8_t*>(data), size});
}

// Wipes a buffer when the scope ends.
class Wiper {
 public:
  Wiper(void* p, size_t n) : p_(p), n_(n) {}
  ~Wiper() { SecureZero(p_, n_); }
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;

 private:
  void* p_;
  size_t n_;
};

// 0xff when a and b hold the same bytes, else 0x00; the time taken depends only on the lengths.
uint8_t ConstantTimeEqualMask(ByteView a, ByteView b);
inline bool ConstantTimeEqual(ByteView a, ByteView b) { return ConstantTimeEqualMask(a, b) != 0; }

// out = mask ? a : b for every byte, where mask is 0xff or 0x00; out may alias a or b.
void ConstantTimeSelect(uint8_t mask, ByteView a, ByteView b, MutableByteView out);

}  // namespace qv::pq
