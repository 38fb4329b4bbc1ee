#include "platform/wireguard/xchacha20poly1305.h"

#include "platform/crypto/aead.h"
#include "platform/crypto/chacha20.h"
#include "platform/crypto/constant_time.h"
#include "platform/wireguard/messages.h"

namespace qv::wireguard {
namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

std::array<uint8_t, 12> SubNonce(std::span<const uint8_t, 24> nonce) {
  std::array<uint8_t, 12> n{};
  std::copy(nonce.begin() + 16, nonce.end(), n.begin() + 4);
  return n;
}

}  // namespace

std::array<uint8_t, 32> HChaCha20(std::span<const uint8_t, 32> key,
                                  std::span<const uint8_t, 16> input) {
  // A ChaCha20 block is the permuted state plus the initial state. Laying the 16-byte input
  // into the counter and nonce words and subtracting the initial words again leaves the bare
  // permutation, whose first and last rows are the HChaCha20 output.
  uint32_t counter = LoadLe32(input.data());
  std::array<uint8_t, 12> nonce;
  std::copy(input.begin() + 4, input.end(), nonce.begin());
  auto block = crypto::ChaCha20Block(key, counter, nonce);
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; ++i) {
    StoreLe32(out.data() + 4 * i, LoadLe32(block.data() + 4 * i) - kSigma[i]);
    StoreLe32(out.data() + 16 + 4 * i,
              LoadLe32(block.data() + 48 + 4 * i) - LoadLe32(input.data() + 4 * i));
  }
  crypto::SecureZero(block);
  return out;
}

Bytes XChaCha20Poly1305Seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce,
                            ByteView plaintext, ByteView aad) {
  auto subkey = HChaCha20(key, nonce.first<16>());
  auto n = SubNonce(nonce);
  Bytes out = crypto::chacha20poly1305::Seal(subkey, n, plaintext, aad);
  crypto::SecureZero(subkey);
  return out;
}

Result<Bytes> XChaCha20Poly1305Open(std::span<const uint8_t, 32> key,
                                    std::span<const uint8_t, 24> nonce, ByteView sealed,
                                    ByteView aad) {
  auto subkey = HChaCha20(key, nonce.first<16>());
  auto n = SubNonce(nonce);
  auto out = crypto::chacha20poly1305::Open(subkey, n, sealed, aad);
  crypto::SecureZero(subkey);
  return out;
}

}  // namespace qv::wireguard
