/*
 * Implements Key's text forms, X25519 public-key derivation and clamped key generation on top of
 * the base64 and crypto helpers.
 */
#include "internal/types/key.h"

#include <algorithm>

#include "platform/base/encoding.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"

namespace qv::types {

bool Key::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

Error Key::UnmarshalText(std::string_view text) {
  QV_ASSIGN_OR_RETURN(Key parsed, ParseKey(text));
  *this = parsed;
  return {};
}

std::string Key::String() const { return Base64Encode(bytes_, Base64::kStd); }

// Six bytes are exactly the first eight characters of the whole text.
std::string Key::ShortString() const {
  std::string out = Base64Encode(ByteView(bytes_).first(6), Base64::kStd);
  out += "\xE2\x80\xA6";
  return out;
}

Result<Key> Key::Public() const {
  QV_ASSIGN_OR_RETURN(crypto::Key32 pub, crypto::X25519PublicFromPrivate(bytes_));
  return Key(pub);
}

Result<Key> GenerateKey() {
  Key k;
  QV_RETURN_IF_ERROR(crypto::RandomBytes(k.mutable_bytes()));
  MutableByteView b = k.mutable_bytes();
  // Clamping clears the low three bits of the first byte and, in the last byte, clears the top bit
  // and sets the one below it, as the test checks.
  b[0] &= 248;
  b[31] = (b[31] & 127) | 64;
  return k;
}

Result<Key> ParseKey(std::string_view text) {
  auto decoded = Base64Decode(text, Base64::kStd);
  if (!decoded.ok()) return Wrap(std::move(decoded).error(), "parse key");
  // Correctly padded text that decodes to any other length, 0 or 33 bytes for instance, fails
  // here.
  if (decoded->size() != Key::kSize) return Error::New("parse key: want 32 bytes");
  std::array<uint8_t, Key::kSize> bytes;
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return Key(bytes);
}

}  // namespace qv::types
