/*
 * Wraps OpenSSL's ChaCha20 cipher, whose 16-byte IV holds the block counter followed by the nonce.
 * ChaCha20Stream keeps one context and a count of keystream bytes left before the 32-bit block
 * counter would wrap, and refuses any Xor that would go past it. ChaCha20Xor checks the same limit
 * before building a one-time stream. ChaCha20Block gets one keystream block by encrypting zeros.
 */
#include "platform/crypto/chacha20.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/crypto/openssl_error.h"

namespace qv::crypto {
namespace {

const EVP_CIPHER* ChaCha20Cipher() {
  // Fetched once on first use and kept for the life of the process; the language makes
  // initialization of this static local thread-safe.
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    if (c == nullptr) detail::FatalOpenSslError("chacha20");
    return c;
  }();
  return cipher;
}

// Keystream bytes from block `counter` up to and including block 2^32-1.
uint64_t KeystreamAvailable(uint32_t counter) {
  // Counter 0 allows 2^32 blocks, and counter 2^32-1 allows exactly one block.
  return ((uint64_t{1} << 32) - counter) * kChaCha20BlockSize;
}

Error CheckSizes(ByteView in, MutableByteView out, uint64_t available) {
  if (in.size() != out.size()) {
    return detail::CryptoError("chacha20", "input and output sizes differ");
  }
  if (in.size() > available) return detail::CryptoError("chacha20", "block counter would wrap");
  return Error();
}

// OpenSSL's IV for ChaCha20 is the little-endian block counter followed by the nonce.
std::array<uint8_t, 16> OpenSslIv(uint32_t counter, ChaCha20Nonce nonce) {
  std::array<uint8_t, 16> iv;
  // Counter 1 gives the bytes 01 00 00 00 ahead of the nonce bytes.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  return iv;
}

// Feeds OpenSSL in pieces that fit its int lengths.
Error XorWith(EVP_CIPHER_CTX* ctx, ByteView in, MutableByteView out) {
  // 2^30 fits in an int, so the cast below cannot overflow; a stream cipher returns as many bytes
  // as it is given, so any other len is treated as an error.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  for (size_t done = 0; done < in.size();) {
    size_t n = std::min(in.size() - done, kMaxPiece);
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out.data() + done, &len, in.data() + done, static_cast<int>(n)) !=
            1 ||
        static_cast<size_t>(len) != n) {
      return detail::OpenSslError("chacha20");
    }
    done += n;
  }
  return Error();
}

}  // namespace

void ChaCha20Stream::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

ChaCha20Stream::ChaCha20Stream(ChaCha20Key key, ChaCha20Nonce nonce, uint32_t initial_counter)
    : ctx_(EVP_CIPHER_CTX_new()), remaining_(KeystreamAvailable(initial_counter)) {
  auto iv = OpenSslIv(initial_counter, nonce);
  if (!ctx_ ||
      EVP_EncryptInit_ex2(ctx_.get(), ChaCha20Cipher(), key.data(), iv.data(), nullptr) != 1) {
    detail::FatalOpenSslError("chacha20");
  }
}

ChaCha20Stream::~ChaCha20Stream() = default;
ChaCha20Stream::ChaCha20Stream(ChaCha20Stream&&) noexcept = default;
ChaCha20Stream& ChaCha20Stream::operator=(ChaCha20Stream&&) noexcept = default;

Error ChaCha20Stream::Xor(ByteView in, MutableByteView out) {
  // Checking first means a request that is too long consumes no keystream and leaves remaining_
  // unchanged.
  QV_RETURN_IF_ERROR(CheckSizes(in, out, remaining_));
  QV_RETURN_IF_ERROR(XorWith(ctx_.get(), in, out));
  // remaining_ counts bytes, not blocks, so calls that end partway through a block keep it in step
  // with the context's position.
  remaining_ -= in.size();
  return Error();
}

Error ChaCha20Xor(ChaCha20Key key, ChaCha20Nonce nonce, uint32_t initial_counter, ByteView in,
                  MutableByteView out) {
  QV_RETURN_IF_ERROR(CheckSizes(in, out, KeystreamAvailable(initial_counter)));
  // Empty input returns before any context is created.
  if (in.empty()) return Error();
  return ChaCha20Stream(key, nonce, initial_counter).Xor(in, out);
}

std::array<uint8_t, kChaCha20BlockSize> ChaCha20Block(ChaCha20Key key, uint32_t counter,
                                                      ChaCha20Nonce nonce) {
  std::array<uint8_t, kChaCha20BlockSize> block{};
  // Keystream is the encryption of zeros; one block always fits before the counter wraps.
  Error err = ChaCha20Xor(key, nonce, counter, block, block);
  if (!err.ok()) detail::FatalError(err);
  return block;
}

}  // namespace qv::crypto
