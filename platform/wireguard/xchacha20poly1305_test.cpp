#include "platform/wireguard/xchacha20poly1305.h"

#include <gtest/gtest.h>

#include "platform/base/encoding.h"
#include "platform/crypto/aead.h"

namespace qv::wireguard {
namespace {

Bytes Hex(std::string_view s) { return HexDecode(s).value(); }
Bytes Range(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// Vectors of draft-irtf-cfrg-xchacha-03, sections 2.2.1 and A.3.1.
TEST(XChaCha20Poly1305Test, HChaCha20Vector) {
  Bytes key = Range(0, 32);
  Bytes in = Hex("000000090000004a0000000031415927");
  auto out = HChaCha20(std::span<const uint8_t, 32>(key.data(), 32),
                       std::span<const uint8_t, 16>(in.data(), 16));
  EXPECT_EQ(HexEncode(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(XChaCha20Poly1305Test, AeadVectorSealsAndOpens) {
  Bytes key = Range(0x80, 32), nonce = Range(0x40, 24), aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::span<const uint8_t, 32> k(key.data(), 32);
  std::span<const uint8_t, 24> n(nonce.data(), 24);
  Bytes sealed = XChaCha20Poly1305Seal(k, n, AsBytes(pt), aad);
  EXPECT_EQ(HexEncode(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3"
            "a82f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2b"
            "c369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8"
            "780acf49");
  auto opened = XChaCha20Poly1305Open(k, n, sealed, aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(AsText(*opened), pt);

  // Any changed bit of ciphertext, tag or associated data is refused.
  for (size_t pos : {size_t{0}, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[pos] ^= 1;
    auto r = XChaCha20Poly1305Open(k, n, bad, aad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(crypto::AuthenticationFailed()));
  }
  Bytes bad_aad = aad;
  bad_aad[0] ^= 1;
  EXPECT_FALSE(XChaCha20Poly1305Open(k, n, sealed, bad_aad).ok());
}

}  // namespace
}  // namespace qv::wireguard
