#include "platform/tls/hybrid_kem.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/base/encoding.h"
#include "platform/tls/provider.h"

namespace qv::tls {
namespace {

namespace json = boost::json;

Bytes Hex(const json::value& v) {
  auto b = HexDecode(std::string_view(v.as_string()));
  EXPECT_TRUE(b.ok()) << "bad hex in vectors";
  return b.ok() ? *b : Bytes();
}

json::object LoadVectors() {
  const char* root = std::getenv("QV_SOURCE_DIR");
  std::string path = StrCat(root != nullptr ? root : ".", "/testdata/pq/x25519mlkem768.json");
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str()).as_object();
}

Bytes ToVec(ByteView b) { return Bytes(b.begin(), b.end()); }

TEST(HybridKemTest, MatchesVectors) {
  json::object v = LoadVectors();
  EXPECT_EQ(v.at("codepoint").as_string(), "0x11ec");
  const auto& cases = v.at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& cv : cases) {
    const auto& c = cv.as_object();
    SCOPED_TRACE(StrCat("case ", c.at("id").as_int64()));
    auto key = HybridClientKeyFromSeeds(Hex(c.at("client_mlkem_seed")),
                                        Hex(c.at("client_x25519_private")));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(ToVec(key->share), Hex(c.at("client_share")));
    EXPECT_EQ(ToVec(key->mlkem.dk.view()), Hex(c.at("client_mlkem_dk")));

    auto enc = HybridEncapsulateDerand(key->share, Hex(c.at("server_mlkem_m")),
                                       Hex(c.at("server_x25519_private")));
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    EXPECT_EQ(ToVec(enc->share), Hex(c.at("server_share")));
    EXPECT_EQ(ToVec(enc->secret.view()), Hex(c.at("shared_secret")));

    auto ss = HybridDecapsulate(*key, Hex(c.at("server_share")));
    ASSERT_TRUE(ss.ok()) << ss.error().message();
    EXPECT_EQ(ToVec(ss->view()), Hex(c.at("shared_secret")));
    // ML-KEM part first, X25519 second.
    Bytes both = Hex(c.at("mlkem_ss"));
    Bytes x = Hex(c.at("x25519_ss"));
    both.insert(both.end(), x.begin(), x.end());
    EXPECT_EQ(ToVec(ss->view()), both);
  }
}

TEST(HybridKemTest, RefusesDefectiveClientShares) {
  json::object v = LoadVectors();
  const auto& bad = v.at("invalid_client_shares").as_array();
  ASSERT_EQ(bad.size(), 3u);
  for (const auto& bv : bad) {
    const auto& b = bv.as_object();
    SCOPED_TRACE(std::string(b.at("defect").as_string()));
    auto enc = HybridEncapsulateDerand(Hex(b.at("client_share")), Hex(b.at("server_mlkem_m")),
                                       Hex(b.at("server_x25519_private")));
    EXPECT_FALSE(enc.ok());
  }
  // The modulus defect is caught by the share check alone; the low-order points are not.
  EXPECT_FALSE(HybridCheckClientShare(Hex(bad[0].at("client_share"))).ok());
  EXPECT_TRUE(HybridCheckClientShare(Hex(bad[1].at("client_share"))).ok());
}

TEST(HybridKemTest, RefusesLowOrderServerPointAndWrongLengths) {
  auto key = HybridGenerateClientKey();
  ASSERT_TRUE(key.ok());
  auto enc = HybridEncapsulate(key->share);
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  auto ss = HybridDecapsulate(*key, enc->share);
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(ToVec(ss->view()), ToVec(enc->secret.view()));

  HybridServerShare zero_x = enc->share;
  std::fill(zero_x.end() - kX25519KeySize, zero_x.end(), 0);  // u = 0
  auto low = HybridDecapsulate(*key, zero_x);
  ASSERT_FALSE(low.ok());
  EXPECT_NE(low.error().message().find("low-order"), std::string::npos) << low.error().message();

  struct Case {
    const char* name;
    size_t client_size;
    size_t server_size;
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"classical share only", kX25519KeySize, kX25519KeySize},
      {"ML-KEM part only", pq::kMlKem768EncapsulationKeySize, pq::kMlKem768CiphertextSize},
      {"one byte short", kHybridClientShareSize - 1, kHybridServerShareSize - 1},
      {"one byte long", kHybridClientShareSize + 1, kHybridServerShareSize + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes client_share(key->share.begin(), key->share.end());
    client_share.resize(c.client_size, 1);
    EXPECT_FALSE(HybridEncapsulate(client_share).ok());
    Bytes server_share(enc->share.begin(), enc->share.end());
    server_share.resize(c.server_size, 1);
    EXPECT_FALSE(HybridDecapsulate(*key, server_share).ok());
  }
}

// The provider as OpenSSL's TLS code drives it: key generation on the client, the encoded
// share set on an empty key at the server, encapsulation there, decapsulation back home.
TEST(HybridProviderTest, RoundTripsThroughOpenSsl) {
  auto lib = detail::LibCtx();
  ASSERT_TRUE(lib.ok()) << lib.error().message();

  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(*lib, kX25519MlKem768Name, nullptr);
  ASSERT_NE(gen, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(gen), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_group_name(gen, kX25519MlKem768Name), 1);
  EVP_PKEY* client = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(gen, &client), 1);
  EVP_PKEY_CTX_free(gen);
  unsigned char* share = nullptr;
  size_t share_len = EVP_PKEY_get1_encoded_public_key(client, &share);
  ASSERT_EQ(share_len, kHybridClientShareSize);

  EVP_PKEY_CTX* pgen = EVP_PKEY_CTX_new_from_name(*lib, kX25519MlKem768Name, nullptr);
  ASSERT_EQ(EVP_PKEY_paramgen_init(pgen), 1);
  EVP_PKEY* peer = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen(pgen, &peer), 1);
  EVP_PKEY_CTX_free(pgen);
  ASSERT_EQ(EVP_PKEY_set1_encoded_public_key(peer, share, share_len), 1);

  EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new_from_pkey(*lib, peer, nullptr);
  ASSERT_EQ(EVP_PKEY_encapsulate_init(ectx, nullptr), 1);
  size_t ct_len = 0, ss_len = 0;
  ASSERT_EQ(EVP_PKEY_encapsulate(ectx, nullptr, &ct_len, nullptr, &ss_len), 1);
  ASSERT_EQ(ct_len, kHybridServerShareSize);
  ASSERT_EQ(ss_len, kHybridSharedSecretSize);
  Bytes ct(ct_len), server_ss(ss_len);
  ASSERT_EQ(EVP_PKEY_encapsulate(ectx, ct.data(), &ct_len, server_ss.data(), &ss_len), 1);
  EVP_PKEY_CTX_free(ectx);

  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(*lib, client, nullptr);
  ASSERT_EQ(EVP_PKEY_decapsulate_init(dctx, nullptr), 1);
  Bytes client_ss(kHybridSharedSecretSize);
  size_t out_len = client_ss.size();
  ASSERT_EQ(EVP_PKEY_decapsulate(dctx, client_ss.data(), &out_len, ct.data(), ct.size()), 1);
  EXPECT_EQ(client_ss, server_ss);
  // A server share with an all-zero X25519 part ends the exchange.
  std::fill(ct.end() - kX25519KeySize, ct.end(), 0);
  out_len = client_ss.size();
  EXPECT_NE(EVP_PKEY_decapsulate(dctx, client_ss.data(), &out_len, ct.data(), ct.size()), 1);
  EVP_PKEY_CTX_free(dctx);

  // A client share whose ML-KEM key fails the FIPS 203 check is refused when it is set.
  json::object v = LoadVectors();
  Bytes bad = Hex(v.at("invalid_client_shares").as_array()[0].at("client_share"));
  EXPECT_NE(EVP_PKEY_set1_encoded_public_key(peer, bad.data(), bad.size()), 1);
  EXPECT_NE(EVP_PKEY_set1_encoded_public_key(peer, share, share_len - 1), 1);

  OPENSSL_free(share);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(client);
}

// OpenSSL objects owned for the length of a test.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The steps OpenSSL's TLS code takes with a key-encapsulation group, each through our provider.
struct ProviderSteps {
  OSSL_LIB_CTX* lib;

  // The client's ephemeral key, and the share it sends.
  Pkey Keygen(Bytes* share) const {
    PkeyCtx gen(EVP_PKEY_CTX_new_from_name(lib, kX25519MlKem768Name, nullptr));
    EVP_PKEY* key = nullptr;
    if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(gen.get(), kX25519MlKem768Name) != 1 ||
        EVP_PKEY_keygen(gen.get(), &key) != 1) {
      return nullptr;
    }
    Pkey owned(key);
    unsigned char* encoded = nullptr;
    size_t n = EVP_PKEY_get1_encoded_public_key(key, &encoded);
    share->assign(encoded, encoded + n);
    OPENSSL_free(encoded);
    return owned;
  }

  // The server's view of a client share: an empty key the share is set on; null when refused.
  Pkey Peer(ByteView share) const {
    PkeyCtx pgen(EVP_PKEY_CTX_new_from_name(lib, kX25519MlKem768Name, nullptr));
    EVP_PKEY* peer = nullptr;
    if (!pgen || EVP_PKEY_paramgen_init(pgen.get()) != 1 ||
        EVP_PKEY_paramgen(pgen.get(), &peer) != 1) {
      return nullptr;
    }
    Pkey owned(peer);
    if (EVP_PKEY_set1_encoded_public_key(peer, share.data(), share.size()) != 1) return nullptr;
    return owned;
  }

  // The server's share and the shared secret; nullopt when the exchange is refused.
  std::optional<std::pair<Bytes, Bytes>> Encapsulate(EVP_PKEY* peer) const {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(lib, peer, nullptr));
    size_t ct_len = 0, ss_len = 0;
    if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1 ||
        EVP_PKEY_encapsulate(ctx.get(), nullptr, &ct_len, nullptr, &ss_len) != 1) {
      return std::nullopt;
    }
    Bytes ct(ct_len), ss(ss_len);
    if (EVP_PKEY_encapsulate(ctx.get(), ct.data(), &ct_len, ss.data(), &ss_len) != 1) {
      return std::nullopt;
    }
    ct.resize(ct_len);
    ss.resize(ss_len);
    return std::make_pair(ct, ss);
  }

  // The client's shared secret from the server's share; nullopt when refused.
  std::optional<Bytes> Decapsulate(EVP_PKEY* key, ByteView server_share) const {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(lib, key, nullptr));
    Bytes ss(kHybridSharedSecretSize);
    size_t len = ss.size();
    if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1 ||
        EVP_PKEY_decapsulate(ctx.get(), ss.data(), &len, server_share.data(),
                             server_share.size()) != 1) {
      return std::nullopt;
    }
    ss.resize(len);
    return ss;
  }
};

// Hands the provider the given byte strings, in order, as its randomness; restores the system's
// source when it goes away. A draw of another length, or one too many, fails the test.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::deque<Bytes> draws) : draws_(std::move(draws)) {
    SetHybridRandomForTesting([this](MutableByteView out) {
      if (draws_.empty() || draws_.front().size() != out.size()) {
        ADD_FAILURE() << "unexpected draw of " << out.size() << " random bytes";
        return Error::New("no scripted randomness");
      }
      std::copy(draws_.front().begin(), draws_.front().end(), out.begin());
      draws_.pop_front();
      return Error();
    });
  }
  ~ScriptedRandom() { SetHybridRandomForTesting(nullptr); }
  ScriptedRandom(const ScriptedRandom&) = delete;
  ScriptedRandom& operator=(const ScriptedRandom&) = delete;
  size_t left() const { return draws_.size(); }

 private:
  std::deque<Bytes> draws_;
};

// The vectors through the provider, fed the vectors' randomness: the client share OpenSSL sends,
// the server share it answers with and both ends' secret are the published ones.
TEST(HybridProviderTest, MatchesVectorsAsOpenSslDrivesIt) {
  auto lib = detail::LibCtx();
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  const ProviderSteps steps{*lib};
  json::object v = LoadVectors();
  const auto& cases = v.at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& cv : cases) {
    const auto& c = cv.as_object();
    SCOPED_TRACE(StrCat("case ", c.at("id").as_int64()));
    ScriptedRandom random({Hex(c.at("client_mlkem_seed")), Hex(c.at("client_x25519_private")),
                           Hex(c.at("server_mlkem_m")), Hex(c.at("server_x25519_private"))});
    Bytes share;
    Pkey client = steps.Keygen(&share);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(share, Hex(c.at("client_share")));

    Pkey peer = steps.Peer(Hex(c.at("client_share")));
    ASSERT_NE(peer, nullptr);
    auto enc = steps.Encapsulate(peer.get());
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->first, Hex(c.at("server_share")));
    EXPECT_EQ(enc->second, Hex(c.at("shared_secret")));
    EXPECT_EQ(random.left(), 0u);

    auto ss = steps.Decapsulate(client.get(), Hex(c.at("server_share")));
    ASSERT_TRUE(ss.has_value());
    EXPECT_EQ(*ss, Hex(c.at("shared_secret")));
  }

  // Each defective client share ends the exchange at the server: the ML-KEM key when the share
  // is set, a small-order X25519 point at encapsulation.
  for (const auto& bv : v.at("invalid_client_shares").as_array()) {
    const auto& b = bv.as_object();
    const std::string defect(b.at("defect").as_string());
    SCOPED_TRACE(defect);
    ScriptedRandom random({Hex(b.at("server_mlkem_m")), Hex(b.at("server_x25519_private"))});
    Pkey peer = steps.Peer(Hex(b.at("client_share")));
    if (defect.starts_with("ML-KEM")) {
      EXPECT_EQ(peer, nullptr);
      continue;
    }
    ASSERT_NE(peer, nullptr);
    EXPECT_FALSE(steps.Encapsulate(peer.get()).has_value());
    EXPECT_FALSE(detail::TakeKeyExchangeError().ok());
  }
}

}  // namespace
}  // namespace qv::tls
