#include "platform/crypto/aead.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/crypto/hex_for_test.h"

// Every allocation in this binary, from OpenSSL and from C++, is counted so the data-path test
// can prove that sealing and opening with a reused context allocate nothing.
namespace {
std::atomic<long> g_allocations{0};

void* CountingMalloc(size_t n, const char*, int) {
  ++g_allocations;
  return std::malloc(n);
}
void* CountingRealloc(void* p, size_t n, const char*, int) {
  ++g_allocations;
  return std::realloc(p, n);
}
void CountingFree(void* p, const char*, int) { std::free(p); }

// OpenSSL accepts replacement allocators only before its first allocation, which static
// initialisation precedes.
const bool g_openssl_counted =
    CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) == 1;
}  // namespace

void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Out of line so GCC cannot pair the inlined free with the operator new above and report a
// mismatch that is not one (both sides are malloc and free).
[[gnu::noinline]] static void CountingDelete(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { CountingDelete(p); }
void operator delete(void* p, size_t) noexcept { CountingDelete(p); }

namespace qv::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

AeadKey KeyOf(const Bytes& b) { return ByteView(b).first<kAeadKeySize>(); }
AeadNonce NonceOf(const Bytes& b) { return ByteView(b).first<kAeadNonceSize>(); }

enum class Algo { kAesGcm, kChaCha };

// Owns either cipher; the tests drive both through the common base.
class AnyAead {
 public:
  AnyAead(Algo algo, AeadKey key) {
    if (algo == Algo::kAesGcm) {
      gcm_.emplace(key);
    } else {
      chacha_.emplace(key);
    }
  }
  Aead* operator->() { return gcm_ ? static_cast<Aead*>(&*gcm_) : &*chacha_; }

 private:
  std::optional<Aes256Gcm> gcm_;
  std::optional<ChaCha20Poly1305> chacha_;
};

struct AeadVector {
  const char* name;
  Algo algo;
  Bytes key, nonce, aad, plaintext;
  std::string sealed;  // ciphertext || tag
};

std::vector<AeadVector> Vectors() {
  Bytes chacha_key;
  for (int i = 0x80; i < 0xa0; ++i) chacha_key.push_back(static_cast<uint8_t>(i));
  return {
      // RFC 8439 section 2.8.2.
      {"rfc8439 2.8.2", Algo::kChaCha, chacha_key, Hex("070000004041424344454647"),
       Hex("50515253c0c1c2c3c4c5c6c7"),
       ToBytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
               "the future, sunscreen would be it."),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
       "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759"
       "45585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
      // Test case 16 of the original GCM test vectors: 256-bit key, 96-bit IV, associated data.
      {"gcm test case 16", Algo::kAesGcm,
       Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       Hex("cafebabefacedbaddecaf888"), Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
           "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
}

TEST(Aead, PublishedVectorsSealAndOpen) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    Bytes sealed = v.algo == Algo::kAesGcm
                       ? aes256gcm::Seal(KeyOf(v.key), NonceOf(v.nonce), v.plaintext, v.aad)
                       : chacha20poly1305::Seal(KeyOf(v.key), NonceOf(v.nonce), v.plaintext, v.aad);
    EXPECT_EQ(ToHex(sealed), v.sealed);
    auto opened =
        v.algo == Algo::kAesGcm
            ? aes256gcm::Open(KeyOf(v.key), NonceOf(v.nonce), Hex(v.sealed), v.aad)
            : chacha20poly1305::Open(KeyOf(v.key), NonceOf(v.nonce), Hex(v.sealed), v.aad);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, v.plaintext);
  }
}

// Every bit of the message, tag, associated data and nonce is covered by the tag; a failed open
// leaves no plaintext behind and does not disturb the reused context.
TEST(Aead, AnyTamperingFailsAndContextSurvives) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    AnyAead aead(v.algo, KeyOf(v.key));
    const Bytes sealed = Hex(v.sealed);
    Bytes out(sealed.size(), 0x77);
    for (size_t i = 0; i < sealed.size(); ++i) {
      Bytes bad = sealed;
      bad[i] ^= 0x01;
      auto r = aead->OpenInto(out, NonceOf(v.nonce), bad, v.aad);
      ASSERT_FALSE(r.ok()) << "flipped byte " << i;
      EXPECT_TRUE(r.error().Is(AuthenticationFailed()));
      EXPECT_EQ(r.error().message(), "crypto: message authentication failed");
      ASSERT_TRUE(std::all_of(out.begin(), out.begin() + v.plaintext.size(),
                              [](uint8_t b) { return b == 0; }))
          << "unauthenticated plaintext left in the buffer, byte " << i;
    }
    Bytes bad_aad = v.aad;
    bad_aad.back() ^= 0x80;
    EXPECT_FALSE(aead->Open(NonceOf(v.nonce), sealed, bad_aad).ok());
    Bytes bad_nonce = v.nonce;
    bad_nonce[0] ^= 0x01;
    EXPECT_FALSE(aead->Open(NonceOf(bad_nonce), sealed, v.aad).ok());
    EXPECT_FALSE(
        aead->Open(NonceOf(v.nonce), ByteView(sealed).first(sealed.size() - 1), v.aad).ok());
    EXPECT_FALSE(
        aead->Open(NonceOf(v.nonce), ByteView(sealed).first(kAeadTagSize - 1), v.aad).ok());

    auto good = aead->Open(NonceOf(v.nonce), sealed, v.aad);
    ASSERT_TRUE(good.ok()) << good.error().message();
    EXPECT_EQ(*good, v.plaintext);
  }
}

// The reused contexts must give, message after message, exactly what a fresh context gives,
// including empty messages and empty associated data.
TEST(Aead, ReusedContextMatchesFreshContextAcrossMessages) {
  for (Algo algo : {Algo::kAesGcm, Algo::kChaCha}) {
    SCOPED_TRACE(algo == Algo::kAesGcm ? "aes-256-gcm" : "chacha20-poly1305");
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    AnyAead sealer(algo, KeyOf(key));
    AnyAead opener(algo, KeyOf(key));
    Bytes buf(2048 + kAeadTagSize);
    for (uint64_t counter = 0; counter < 40; ++counter) {
      // Nonce as the data path builds it: four zero bytes and a little-endian counter.
      Bytes nonce(12, 0);
      for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
      const size_t len = (counter * 97) % 1500;
      Bytes plaintext(len);
      for (size_t i = 0; i < len; ++i) plaintext[i] = static_cast<uint8_t>(i ^ counter);
      const Bytes aad = counter % 3 == 0 ? Bytes() : Bytes(counter % 17, 0xaa);

      auto fresh = AnyAead(algo, KeyOf(key))->Seal(NonceOf(nonce), plaintext, aad);
      // Seal in place, as the data path does.
      std::copy(plaintext.begin(), plaintext.end(), buf.begin());
      auto n = sealer->SealInto(buf, NonceOf(nonce), ByteView(buf).first(len), aad);
      ASSERT_TRUE(n.ok()) << n.error().message();
      ASSERT_EQ(*n, len + kAeadTagSize);
      ASSERT_EQ(Bytes(buf.begin(), buf.begin() + *n), fresh) << "message " << counter;

      auto m = opener->OpenInto(buf, NonceOf(nonce), ByteView(buf).first(*n), aad);
      ASSERT_TRUE(m.ok()) << m.error().message();
      ASSERT_EQ(*m, len);
      ASSERT_EQ(Bytes(buf.begin(), buf.begin() + len), plaintext) << "message " << counter;
    }
  }
}

TEST(Aead, ReusedContextsDoNotAllocatePerMessage) {
  ASSERT_TRUE(g_openssl_counted) << "OpenSSL allocated before the counting hooks were installed";
  const Bytes key(32, 5);
  Bytes nonce(12, 0);
  Bytes buf(1420 + kAeadTagSize, 0x11);
  const Bytes aad(16, 0x22);
  Aes256Gcm gcm(KeyOf(key));
  ChaCha20Poly1305 chacha(KeyOf(key));
  // One warm-up round: first use may fetch and cache algorithm tables.
  for (Aead* aead : {static_cast<Aead*>(&gcm), static_cast<Aead*>(&chacha)}) {
    auto n = aead->SealInto(buf, NonceOf(nonce), ByteView(buf).first(1420), aad);
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(aead->OpenInto(buf, NonceOf(nonce), ByteView(buf).first(*n), aad).ok());
  }
  const long before = g_allocations.load();
  bool all_ok = true;
  for (int i = 0; i < 100; ++i) {
    nonce[4] = static_cast<uint8_t>(i);
    for (Aead* aead : {static_cast<Aead*>(&gcm), static_cast<Aead*>(&chacha)}) {
      auto n = aead->SealInto(buf, NonceOf(nonce), ByteView(buf).first(1420), aad);
      all_ok &= n.ok() && aead->OpenInto(buf, NonceOf(nonce), ByteView(buf).first(*n), aad).ok();
      // A forged packet is rejected without allocating either.
      buf[0] ^= 1;
      all_ok &=
          !aead->OpenInto(buf, NonceOf(nonce), ByteView(buf).first(1420 + kAeadTagSize), aad).ok();
      buf[0] ^= 1;
    }
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_TRUE(all_ok);

  // The counters do see OpenSSL's allocations: a one-shot seal builds fresh contexts.
  const long before_one_shot = g_allocations.load();
  (void)chacha20poly1305::Seal(KeyOf(key), NonceOf(nonce), aad, {});
  EXPECT_GT(g_allocations.load() - before_one_shot, 1);
}

TEST(Aead, BufferMisuseIsAnError) {
  const Bytes key(32, 1);
  const Bytes nonce(12, 2);
  ChaCha20Poly1305 aead(KeyOf(key));
  Bytes buf(64);
  auto small = aead.SealInto(MutableByteView(buf).first(20), NonceOf(nonce),
                             ByteView(buf).subspan(32, 5), {});
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message(), "crypto: chacha20-poly1305: output buffer too small");
  auto overlap =
      aead.SealInto(MutableByteView(buf).subspan(1), NonceOf(nonce), ByteView(buf).first(10), {});
  ASSERT_FALSE(overlap.ok());
  EXPECT_EQ(overlap.error().message(), "crypto: chacha20-poly1305: output overlaps input");

  Bytes sealed = aead.Seal(NonceOf(nonce), Bytes(10, 3), {});
  auto open_small = aead.OpenInto(MutableByteView(buf).first(9), NonceOf(nonce), sealed, {});
  ASSERT_FALSE(open_small.ok());
  EXPECT_FALSE(open_small.error().Is(AuthenticationFailed()));

  // The key and contexts travel with a move.
  ChaCha20Poly1305 moved = std::move(aead);
  auto opened = moved.Open(NonceOf(nonce), sealed, {});
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, Bytes(10, 3));
}

}  // namespace
}  // namespace qv::crypto
