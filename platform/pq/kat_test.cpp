// Runs every known-answer vector file in the vector folder ($QV_PQ_VECTOR_DIR, by default the
// project's testdata/pq): the ML-KEM-768 and ML-DSA-65 sets, the X25519MLKEM768 hybrid set, and
// the Wycheproof files. Each file is one test case that reports how many vectors it checked; a
// file that cannot be read, parsed or recognised fails.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/pq/ml_dsa.h"
#include "platform/pq/ml_kem.h"
#include "platform/pq/sha3.h"

namespace qv::pq {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

fs::path VectorDir() {
  // An empty QV_PQ_VECTOR_DIR counts as unset. Without QV_SOURCE_DIR the folder is taken relative
  // to the working directory.
  if (const char* dir = std::getenv("QV_PQ_VECTOR_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const char* root = std::getenv("QV_SOURCE_DIR");
  return fs::path(root != nullptr ? root : ".") / "testdata" / "pq";
}

// Every .json file under the folder, as paths relative to it. An empty or missing folder yields
// one placeholder entry so that the run fails instead of passing with nothing checked.
std::vector<std::string> VectorFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  fs::path dir = VectorDir();
  // An iterator error ends the walk quietly and keeps whatever was found so far. A missing folder
  // therefore yields the placeholder entry below.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".json") {
      // Paths are stored relative to the folder with forward slashes, which keeps test names the
      // same wherever the folder lives; the test body joins them back onto VectorDir.
      files.push_back(fs::relative(it->path(), dir).generic_string());
    }
  }
  // Sorting gives a stable order of test cases, whatever order the directory walk returns them in.
  std::sort(files.begin(), files.end());
  if (files.empty()) files.push_back("<no vector files in " + dir.string() + ">");
  return files;
}

// ---- JSON access; a missing or malformed field is a test failure ----

const json::value* Field(const json::object& o, std::string_view key) { return o.if_contains(key); }

// A missing or non-string field records a non-fatal failure and returns an empty string, so the
// case carries on and its later comparisons fail as well.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = Field(o, key);
  if (v == nullptr || !v->is_string()) {
    ADD_FAILURE() << "missing string field " << key;
    return {};
  }
  return std::string(v->as_string());
}

bool Has(const json::object& o, std::string_view key) {
  // A JSON null counts as absent, so optional fields written as null are handled the same way as
  // missing ones.
  const json::value* v = Field(o, key);
  return v != nullptr && !v->is_null();
}

Bytes Hex(const json::object& o, std::string_view key) {
  auto b = HexDecode(Str(o, key));
  // A field that does not decode records a failure and yields empty bytes instead of stopping the
  // case.
  if (!b.ok()) {
    ADD_FAILURE() << "field " << key << ": " << b.error().message();
    return {};
  }
  return *std::move(b);
}

const json::array& Arr(const json::object& o, std::string_view key) {
  // The static empty array lets a missing field return a reference that stays valid, and a loop
  // over it runs zero times.
  static const json::array kEmpty;
  const json::value* v = Field(o, key);
  if (v == nullptr || !v->is_array()) {
    ADD_FAILURE() << "missing array field " << key;
    return kEmpty;
  }
  return v->as_array();
}

std::string Id(const json::object& t) {
  // Wycheproof's tcId is tried before id. A case with neither, or with a non-integer value, is
  // traced as "?".
  for (const char* key : {"tcId", "id"}) {
    if (const json::value* v = Field(t, key); v != nullptr && v->is_int64()) {
      return std::string(key) + " " + std::to_string(v->as_int64());
    }
  }
  return "?";
}

template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  // Both overloads copy into Bytes so that EXPECT_EQ compares values of one type against the
  // decoded hex.
  return Bytes(a.begin(), a.end());
}
template <size_t N>
Bytes B(const SecretArray<N>& a) {
  return Bytes(a.view().begin(), a.view().end());
}

// X25519 through OpenSSL, which refuses an all-zero result.
std::optional<Bytes> X25519(ByteView priv, ByteView pub) {
  // The result is nullopt when OpenSSL refuses either key, when any derive step fails, or when the
  // length is not 32. The three objects are freed on every path.
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  std::optional<Bytes> out;
  EVP_PKEY_CTX* ctx = sk != nullptr ? EVP_PKEY_CTX_new(sk, nullptr) : nullptr;
  size_t len = 32;
  Bytes secret(32);
  if (ctx != nullptr && pk != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
      EVP_PKEY_derive_set_peer(ctx, pk) == 1 && EVP_PKEY_derive(ctx, secret.data(), &len) == 1 &&
      len == 32) {
    out = secret;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pk);
  EVP_PKEY_free(sk);
  return out;
}

Bytes X25519Public(ByteView priv) {
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  Bytes pub(32);
  size_t len = pub.size();
  EXPECT_TRUE(sk != nullptr && EVP_PKEY_get_raw_public_key(sk, pub.data(), &len) == 1);
  EVP_PKEY_free(sk);
  return pub;
}

Bytes Concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- The project's ML-KEM-768 set ----

void CheckMlKemSet(const json::object& root, int& n) {
  for (const auto& v : Arr(root, "cases")) {
    // The counter goes up before the checks, so a case whose checks stop at an ASSERT still counts
    // as checked.
    ++n;
    // A gtest ASSERT returns from the enclosing void function. The lambda, called at once, limits
    // that return to this case, and the loop goes on with the next one.
    [&](const json::object& t) {
      SCOPED_TRACE(Id(t));
      Bytes seed = Hex(t, "seed");
      // The seed must equal d followed by z, so that keygen from the combined seed matches the
      // split form.
      EXPECT_EQ(seed, Concat(Hex(t, "seed_d"), Hex(t, "seed_z")));
      auto kp = MlKem768KeyPairFromSeed(seed);
      ASSERT_TRUE(kp.ok()) << kp.error().message();
      EXPECT_EQ(B(kp->ek), Hex(t, "ek"));
      EXPECT_EQ(B(kp->dk), Hex(t, "dk"));
      auto enc = MlKem768EncapsulateDerand(kp->ek, Hex(t, "encaps_m"));
      ASSERT_TRUE(enc.ok()) << enc.error().message();
      EXPECT_EQ(B(enc->ct), Hex(t, "ct"));
      EXPECT_EQ(B(enc->ss), Hex(t, "ss"));
      // Decapsulating with the generated dk must give back the secret that encapsulation produced.
      auto ss = MlKem768Decapsulate(kp->dk.view(), enc->ct);
      ASSERT_TRUE(ss.ok()) << ss.error().message();
      EXPECT_EQ(B(*ss), Hex(t, "ss"));
    }(v.as_object());
  }
  for (const auto& v : Arr(root, "decaps_rejection_cases")) {
    ++n;
    [&](const json::object& t) {
      SCOPED_TRACE(Id(t));
      auto kp = MlKem768KeyPairFromSeed(Hex(t, "seed"));
      ASSERT_TRUE(kp.ok());
      EXPECT_EQ(B(kp->dk), Hex(t, "dk"));
      // The dk from the file is used directly here, so the expected rejection secret comes from
      // the listed key bytes.
      auto ss = MlKem768Decapsulate(Hex(t, "dk"), Hex(t, "ct"));
      ASSERT_TRUE(ss.ok()) << ss.error().message();  // implicit rejection is not an error
      EXPECT_EQ(B(*ss), Hex(t, "ss"));
    }(v.as_object());
  }
  for (const auto& v : Arr(root, "invalid_ek_cases")) {
    ++n;
    [&](const json::object& t) {
      SCOPED_TRACE(Id(t));
      Bytes ek = Hex(t, "ek");
      EXPECT_EQ(ek.size(), kMlKem768EncapsulationKeySize);
      EXPECT_FALSE(MlKem768CheckEncapsulationKey(ek).ok());
      // The value of m does not matter; this case passes only if encapsulation refuses the key.
      EXPECT_FALSE(MlKem768EncapsulateDerand(ek, Bytes(32, 0)).ok());
    }(v.as_object());
  }
}

// ---- The project's ML-DSA-65 set ----

void CheckMlDsaSet(const json::object& root, int& n) {
  for (const auto& v : Arr(root, "cases")) {
    ++n;
    [&](const json::object& t) {
      SCOPED_TRACE(Id(t));
      auto kp = MlDsa65KeyPairFromSeed(Hex(t, "seed"));
      ASSERT_TRUE(kp.ok()) << kp.error().message();
      EXPECT_EQ(B(kp->pk), Hex(t, "pk"));
      EXPECT_EQ(B(kp->sk), Hex(t, "sk"));
      Bytes msg = Hex(t, "msg"), ctx = Hex(t, "ctx");
      // μ is derived from the public key and compared on its own, so a mismatch can be told apart
      // from a bad signature.
      auto mu = MlDsa65ComputeMu(kp->pk, msg, ctx);
      ASSERT_TRUE(mu.ok());
      EXPECT_EQ(B(*mu), Hex(t, "mu"));
      auto sig = MlDsa65Sign(kp->sk.view(), msg, ctx);
      ASSERT_TRUE(sig.ok()) << sig.error().message();
      EXPECT_EQ(B(*sig), Hex(t, "sig"));
      EXPECT_TRUE(MlDsa65Verify(kp->pk, msg, *sig, ctx));
    }(v.as_object());
  }
  for (const auto& v : Arr(root, "verify_negative_cases")) {
    ++n;
    [&](const json::object& t) {
      SCOPED_TRACE(Id(t) + " " + Str(t, "kind"));
      EXPECT_FALSE(MlDsa65Verify(Hex(t, "pk"), Hex(t, "msg"), Hex(t, "sig"), Hex(t, "ctx")));
    }(v.as_object());
  }
}

// ---- The project's X25519MLKEM768 set: ML-KEM first in every share and in the secret ----

void CheckHybridSet(const json::object& root, int& n) {
  for (const auto& v : Arr(root, "cases")) {
    ++n;
    [&](const json::object& t) {
      SCOPED_TRACE(Id(t));
      auto kp = MlKem768KeyPairFromSeed(Hex(t, "client_mlkem_seed"));
      ASSERT_TRUE(kp.ok());
      EXPECT_EQ(B(kp->ek), Hex(t, "client_mlkem_ek"));
      EXPECT_EQ(B(kp->dk), Hex(t, "client_mlkem_dk"));
      Bytes client_pub = X25519Public(Hex(t, "client_x25519_private"));
      Bytes server_pub = X25519Public(Hex(t, "server_x25519_private"));
      EXPECT_EQ(client_pub, Hex(t, "client_x25519_public"));
      EXPECT_EQ(server_pub, Hex(t, "server_x25519_public"));
      EXPECT_EQ(Concat(kp->ek, client_pub), Hex(t, "client_share"));

      // Server side: split the client share, encapsulate, derive.
      Bytes share = Hex(t, "client_share");
      ASSERT_EQ(share.size(), 1216u);
      ByteView share_ek = ByteView(share).first(kMlKem768EncapsulationKeySize);
      ByteView share_x = ByteView(share).subspan(kMlKem768EncapsulationKeySize);
      auto enc = MlKem768EncapsulateDerand(share_ek, Hex(t, "server_mlkem_m"));
      ASSERT_TRUE(enc.ok());
      EXPECT_EQ(B(enc->ct), Hex(t, "server_mlkem_ct"));
      EXPECT_EQ(Concat(enc->ct, server_pub), Hex(t, "server_share"));
      auto server_x = X25519(Hex(t, "server_x25519_private"), share_x);
      ASSERT_TRUE(server_x.has_value());
      EXPECT_EQ(Concat(enc->ss.view(), *server_x), Hex(t, "shared_secret"));

      // Client side: decapsulate and derive from the server share.
      Bytes server_share = Hex(t, "server_share");
      // A server share is the 1088-byte ciphertext followed by the 32-byte X25519 public key: 1088
      // + 32 = 1120.
      ASSERT_EQ(server_share.size(), 1120u);
      auto ss = MlKem768Decapsulate(kp->dk.view(), ByteView(server_share).first(1088));
      ASSERT_TRUE(ss.ok());
      auto client_x = X25519(Hex(t, "client_x25519_private"), ByteView(server_share).subspan(1088));
      ASSERT_TRUE(client_x.has_value());
      EXPECT_EQ(B(*ss), Hex(t, "mlkem_ss"));
      EXPECT_EQ(*client_x, Hex(t, "x25519_ss"));
      EXPECT_EQ(Concat(ss->view(), *client_x), Hex(t, "shared_secret"));
    }(v.as_object());
  }
  for (const auto& v : Arr(root, "invalid_client_shares")) {
    ++n;
    [&](const json::object& t) {
      SCOPED_TRACE(Id(t) + " " + Str(t, "defect"));
      Bytes share = Hex(t, "client_share");
      ASSERT_EQ(share.size(), 1216u);
      bool ek_ok = MlKem768CheckEncapsulationKey(ByteView(share).first(1184)).ok();
      auto x = X25519(Hex(t, "server_x25519_private"), ByteView(share).subspan(1184));
      // A share counts as refused if the ML-KEM key check fails, if OpenSSL refuses the
      // derivation, or if the derived value equals 32 zero bytes. Any one of these is enough.
      bool refused = !ek_ok || !x.has_value() || *x == Bytes(32, 0);
      EXPECT_TRUE(refused);
    }(v.as_object());
  }
}

// ---- Wycheproof ----

template <typename F>
int ForEachTest(const json::object& root, F&& check) {
  // Each test's result string is passed to check along with the group, since some files keep keys
  // at group level. n counts every test, including those whose checks stop early.
  int n = 0;
  for (const auto& g : Arr(root, "testGroups")) {
    const auto& group = g.as_object();
    for (const auto& v : Arr(group, "tests")) {
      const auto& t = v.as_object();
      // The optional comment is added to the trace so that a failure shows which case it came
      // from.
      SCOPED_TRACE(Id(t) + " " + (Has(t, "comment") ? Str(t, "comment") : std::string()));
      check(group, t, Str(t, "result"));
      ++n;
    }
  }
  return n;
}

int CheckWycheproofMlKemKeyGen(const json::object& root) {
  return ForEachTest(root, [](const json::object&, const json::object& t, const std::string& r) {
    auto kp = MlKem768KeyPairFromSeed(Hex(t, "seed"));
    // A vector marked invalid passes only if key generation refuses it; any other result label
    // demands success.
    ASSERT_EQ(kp.ok(), r == "valid");
    if (!kp.ok()) return;
    EXPECT_EQ(B(kp->ek), Hex(t, "ek"));
    EXPECT_EQ(B(kp->dk), Hex(t, "dk"));
  });
}

int CheckWycheproofMlKemEncaps(const json::object& root) {
  return ForEachTest(root, [](const json::object&, const json::object& t, const std::string& r) {
    auto enc = MlKem768EncapsulateDerand(Hex(t, "ek"), Hex(t, "m"));
    ASSERT_EQ(enc.ok(), r == "valid") << (enc.ok() ? "" : enc.error().message());
    if (!enc.ok()) return;
    EXPECT_EQ(B(enc->ct), Hex(t, "c"));
    EXPECT_EQ(B(enc->ss), Hex(t, "K"));
  });
}

// Key generation from a seed, then decapsulation (including implicit rejection).
int CheckWycheproofMlKemDecaps(const json::object& root) {
  return ForEachTest(root, [](const json::object&, const json::object& t, const std::string& r) {
    auto kp = MlKem768KeyPairFromSeed(Hex(t, "seed"));
    // If key generation refuses the seed, the vector must be labelled invalid, and decapsulation
    // is skipped.
    if (!kp.ok()) {
      EXPECT_EQ(r, "invalid");
      return;
    }
    // The ek field is optional here and is compared only when present.
    if (Has(t, "ek")) {
      EXPECT_EQ(B(kp->ek), Hex(t, "ek"));
    }
    auto ss = MlKem768Decapsulate(kp->dk.view(), Hex(t, "c"));
    ASSERT_EQ(ss.ok(), r == "valid") << (ss.ok() ? "" : ss.error().message());
    if (ss.ok()) {
      EXPECT_EQ(B(*ss), Hex(t, "K"));
    }
  });
}

// Decapsulation from an expanded dk.
int CheckWycheproofMlKemExpandedDecaps(const json::object& root) {
  return ForEachTest(root, [](const json::object&, const json::object& t, const std::string& r) {
    auto ss = MlKem768Decapsulate(Hex(t, "dk"), Hex(t, "c"));
    ASSERT_EQ(ss.ok(), r == "valid") << (ss.ok() ? "" : ss.error().message());
    if (ss.ok()) {
      EXPECT_EQ(B(*ss), Hex(t, "K"));
    }
  });
}

// One signing vector against a private key (and its public key, to check μ and verify).
void CheckMlDsaSignVector(ByteView sk, ByteView pk, const json::object& t, const std::string& r) {
  // The starting error means that a path which never signs is treated as refused.
  Result<MlDsa65Signature> sig = Error::New("not signed");
  Bytes msg = Has(t, "msg") ? Hex(t, "msg") : Bytes();
  Bytes ctx = Has(t, "ctx") ? Hex(t, "ctx") : Bytes();
  // Without msg, the vector supplies μ directly. A missing rnd is replaced by 32 zero bytes, the
  // same rnd that MlDsa65Sign uses.
  if (!Has(t, "msg")) {
    // External μ (Sign_internal on μ directly).
    sig = MlDsa65SignMu(sk, Hex(t, "mu"), Has(t, "rnd") ? Hex(t, "rnd") : Bytes(32, 0));
  } else {
    // μ is compared only when the context fits, because MlDsa65ComputeMu refuses a longer one.
    if (Has(t, "mu") && ctx.size() <= kMlDsa65MaxContextSize) {
      auto mu = MlDsa65ComputeMu(pk, msg, ctx);
      ASSERT_TRUE(mu.ok());
      EXPECT_EQ(B(*mu), Hex(t, "mu"));
    }
    // With rnd, signing goes through μ and MlDsa65SignMu so that the hedged variant can be
    // reproduced. Without rnd, MlDsa65Sign signs deterministically.
    if (Has(t, "rnd")) {
      auto mu = MlDsa65ComputeMu(pk, msg, ctx);
      ASSERT_TRUE(mu.ok());
      sig = MlDsa65SignMu(sk, *mu, Hex(t, "rnd"));
    } else {
      sig = MlDsa65Sign(sk, msg, ctx);
    }
  }
  ASSERT_EQ(sig.ok(), r == "valid") << (sig.ok() ? "" : sig.error().message());
  if (!sig.ok()) return;
  EXPECT_EQ(B(*sig), Hex(t, "sig"));
  // A signature can only be verified when the message is known, so external-μ vectors skip this
  // step.
  if (Has(t, "msg")) {
    EXPECT_TRUE(MlDsa65Verify(pk, msg, *sig, ctx));
  }
}

int CheckWycheproofMlDsaSignSeed(const json::object& root) {
  return ForEachTest(root, [](const json::object& g, const json::object& t, const std::string& r) {
    // The seed is stored at group level, so the same key pair is regenerated for each test in the
    // group.
    auto kp = MlDsa65KeyPairFromSeed(Hex(g, "privateSeed"));
    if (!kp.ok()) {
      EXPECT_EQ(r, "invalid");
      return;
    }
    EXPECT_EQ(B(kp->pk), Hex(g, "publicKey"));
    CheckMlDsaSignVector(kp->sk.view(), kp->pk, t, r);
  });
}

int CheckWycheproofMlDsaSignNoSeed(const json::object& root) {
  return ForEachTest(root, [](const json::object& g, const json::object& t, const std::string& r) {
    // The group's encoded private key is used as it stands. The public key is optional and is
    // passed as empty bytes when absent.
    CheckMlDsaSignVector(Hex(g, "privateKey"), Has(g, "publicKey") ? Hex(g, "publicKey") : Bytes(),
                         t, r);
  });
}

int CheckWycheproofMlDsaVerify(const json::object& root) {
  return ForEachTest(root, [](const json::object& g, const json::object& t, const std::string& r) {
    // An absent ctx means an empty context.
    bool ok = MlDsa65Verify(Hex(g, "publicKey"), Hex(t, "msg"), Hex(t, "sig"),
                            Has(t, "ctx") ? Hex(t, "ctx") : Bytes());
    EXPECT_EQ(ok, r == "valid");
  });
}

// "acceptable" cases may either be refused or give the listed secret.
int CheckWycheproofX25519(const json::object& root) {
  return ForEachTest(root, [](const json::object&, const json::object& t, const std::string& r) {
    auto shared = X25519(Hex(t, "private"), Hex(t, "public"));
    // valid requires a secret matching the listed one. Any label other than valid or acceptable
    // requires OpenSSL to refuse.
    if (r == "valid") {
      ASSERT_TRUE(shared.has_value());
      EXPECT_EQ(*shared, Hex(t, "shared"));
    } else if (r == "acceptable") {
      if (shared.has_value()) {
        EXPECT_EQ(*shared, Hex(t, "shared"));
      }
    } else {
      EXPECT_FALSE(shared.has_value());
    }
  });
}

// Recognises a file by its content and runs its checker; -1 when nothing recognises it.
int CheckFile(const json::object& root) {
  // Missing or non-string keys read as empty, so the comparisons below simply fail to match.
  auto text = [&](std::string_view key) {
    const json::value* v = root.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  // Wycheproof files name their schema. The project's own sets are recognised afterwards, by
  // algorithm or group.
  const std::string schema = text("schema");
  if (schema == "mlkem_keygen_seed_test_schema.json") return CheckWycheproofMlKemKeyGen(root);
  if (schema == "mlkem_encaps_test_schema.json") return CheckWycheproofMlKemEncaps(root);
  if (schema == "mlkem_test_schema.json") return CheckWycheproofMlKemDecaps(root);
  if (schema == "mlkem_semi_expanded_decaps_test_schema.json") {
    return CheckWycheproofMlKemExpandedDecaps(root);
  }
  if (schema == "mldsa_sign_seed_schema.json") return CheckWycheproofMlDsaSignSeed(root);
  if (schema == "mldsa_sign_noseed_schema.json") return CheckWycheproofMlDsaSignNoSeed(root);
  if (schema == "mldsa_verify_schema.json") return CheckWycheproofMlDsaVerify(root);
  if (schema == "xdh_comp_schema_v1.json") return CheckWycheproofX25519(root);
  // The project sets also need a cases array, so other files with the same algorithm name fall
  // through to -1.
  if (text("algorithm") == "ML-KEM-768" && root.contains("cases")) {
    int n = 0;
    CheckMlKemSet(root, n);
    return n;
  }
  if (text("algorithm") == "ML-DSA-65" && root.contains("cases")) {
    int n = 0;
    CheckMlDsaSet(root, n);
    return n;
  }
  if (text("group") == "X25519MLKEM768") {
    int n = 0;
    CheckHybridSet(root, n);
    return n;
  }
  // -1 is kept apart from 0, so an unrecognised file and a recognised file with no vectors fail
  // with different messages.
  return -1;
}

class PqKatTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PqKatTest, File) {
  fs::path path = VectorDir() / GetParam();
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream buf;
  buf << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(buf.str(), ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
  ASSERT_TRUE(doc.is_object()) << path << ": not a JSON object";
  int n = CheckFile(doc.as_object());
  // An unrecognised file stops here. A recognised file with no vectors fails through EXPECT
  // instead, so its count is still printed.
  ASSERT_GE(n, 0) << path << ": no checker recognises this file";
  EXPECT_GT(n, 0) << path << ": no vectors";
  std::printf("[  VECTORS ] %s: %d checked\n", GetParam().c_str(), n);
  RecordProperty("vectors", n);
}

std::string FileTestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  // Every character that is not a letter or digit becomes an underscore, so mlkem/keygen.json is
  // named mlkem_keygen_json.
  for (char c : info.param) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

// VectorFiles runs when the suite is registered, before any test starts, so the environment
// variables must be set before the program starts.
INSTANTIATE_TEST_SUITE_P(VectorFiles, PqKatTest, ::testing::ValuesIn(VectorFiles()), FileTestName);

}  // namespace
}  // namespace qv::pq
