/*
 * Tests the session-secret store against its file format. A save writes a two-field envelope with
 * mode 0600 and a fresh 16-character nonce, and its sealed text is the records' JSON in byte order
 * of the peer IDs. Missing or blank files load as empty. A store that will not decode or open
 * fails with the file's path, the cause and the way out, and the file is left unchanged. Helpers
 * open and forge envelopes with the store's own cipher so that each refusal can be built on
 * purpose.
 */
#include "internal/daemon/secret_store.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/daemon/labels.h"
#include "internal/daemon/secret_store_json.h"
#include "internal/types/test_key.h"
#include "platform/base/encoding.h"
#include "platform/crypto/random.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ReadFile;
using testsupport::TempDir;
using types::testing::NewKey;

pqSecretRecord RecordFor(uint8_t seed) {
  // The ciphertext bytes are all set to seed, so records with different seeds get different
  // hashes. The 32 random shared bytes encode to 43 characters.
  Bytes ct(1088, seed);
  Bytes shared(32);
  EXPECT_TRUE(crypto::RandomBytes(shared).ok());
  return {pqCiphertextHash(ct), Base64Encode(shared, Base64::kRawStd)};
}

// The sealed text of the store file, opened here with the store's own cipher.
std::string Unseal(const std::string& file_text, const types::Key& priv) {
  auto env = json::Unmarshal<pqSecretEnvelope>(file_text);
  EXPECT_TRUE(env.ok());
  auto nonce = Base64Decode(env->Nonce, Base64::kRawStd);
  auto sealed = Base64Decode(env->Ciphertext, Base64::kRawStd);
  EXPECT_TRUE(nonce.ok() && sealed.ok() && nonce->size() == 12);
  // After an EXPECT failure this returns "" rather than dereferencing a failed result, so the
  // mismatch shows up in the caller's comparison.
  if (!nonce.ok() || !sealed.ok() || nonce->size() != 12) return "";
  auto aead = pqSecretAEAD(priv);
  auto plain =
      aead->Open(crypto::AeadNonce(nonce->data(), 12), *sealed, AsBytes(kSecretStoreLabel));
  EXPECT_TRUE(plain.ok());
  return plain.ok() ? std::string(AsText(*plain)) : "";
}

// Seals plain as a store file would, with the given nonce bytes (which may be of a wrong size
// for the tests of refusals; then the AES-GCM output comes from a 12-byte prefix).
std::string SealAs(std::string_view plain, const types::Key& priv, Bytes nonce) {
  auto aead = pqSecretAEAD(priv);
  Bytes n12(12);
  // Copies at most 12 bytes and zero-fills the rest. An 11-byte nonce seals with a trailing zero
  // and a 13-byte one loses its last byte, but the envelope keeps the nonce as given, so load sees
  // the wrong size.
  std::copy_n(nonce.begin(), std::min<size_t>(nonce.size(), 12), n12.begin());
  const Bytes sealed =
      aead->Seal(crypto::AeadNonce(n12.data(), 12), AsBytes(plain), AsBytes(kSecretStoreLabel));
  return json::Marshal(pqSecretEnvelope{Base64Encode(nonce, Base64::kRawStd),
                                        Base64Encode(sealed, Base64::kRawStd)});
}

TEST(SecretStore, RoundTripsSealedInByteOrderUnderAFreshNonce) {
  TempDir tmp;
  const types::Key priv = NewKey();
  pqSecretMap secrets;
  // Byte order, not any locale's: upper case before lower, "a" before "aa", UTF-8 last.
  for (const char* id : {"\u00e9", "b", "aa", "a", "Z"}) secrets[id] = RecordFor(id[0]);
  ASSERT_TRUE(savePQSecrets(tmp.path(), secrets, priv).ok());
  const std::string path = tmp.File("pq-session-secrets.json");
  const std::string first = ReadFile(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto env = json::Unmarshal<pqSecretEnvelope>(first);
  ASSERT_TRUE(env.ok());
  // The envelope has exactly these two fields in this order, with no white space.
  EXPECT_EQ(first, "{\"nonce\":\"" + env->Nonce + "\",\"ciphertext\":\"" + env->Ciphertext + "\"}");
  // Twelve nonce bytes make four 3-byte groups, which is 16 characters without padding.
  EXPECT_EQ(env->Nonce.size(), 16u);
  EXPECT_THAT(first, Not(HasSubstr("="))) << "no padding anywhere";

  std::string want = "{";
  for (const char* id : {"Z", "a", "aa", "b", "\u00e9"}) {
    const auto& r = secrets[id];
    EXPECT_EQ(r.CiphertextHash.size(), 43u);
    EXPECT_EQ(r.SharedKey.size(), 43u);
    if (want.size() > 1) want += ",";
    want += StrCat("\"", id, "\":{\"ciphertextHash\":\"", r.CiphertextHash, "\",\"sharedKey\":\"",
                   r.SharedKey, "\"}");
  }
  want += "}";
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print texts that hold shared keys.
  EXPECT_TRUE(Unseal(first, priv) == want) << "sealed text differs (not printed: it holds keys)";

  // The mode is loosened on purpose, so the check after loading shows that load sets it back to
  // 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto loaded = loadPQSecrets(tmp.path(), priv);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, secrets);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "set at every load";

  ASSERT_TRUE(savePQSecrets(tmp.path(), secrets, priv).ok());
  auto again = json::Unmarshal<pqSecretEnvelope>(ReadFile(path));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->Nonce, env->Nonce);
}

TEST(SecretStore, CiphertextHashIsUnpaddedStandardBase64OfSHA256) {
  // SHA-256 of the empty string, e3b0c442..., in standard base64 without its "=".
  EXPECT_EQ(pqCiphertextHash({}), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  // Any 32-byte digest is 43 unpadded characters, whatever the input size.
  const std::string h = pqCiphertextHash(Bytes(1088, 0xff));
  EXPECT_EQ(h.size(), 43u);
}

TEST(SecretStore, MissingOrBlankStoreHoldsNothing) {
  const types::Key priv = NewKey();
  // The null pointer means no file is written at all.
  for (const char* content : {static_cast<const char*>(nullptr), "", " \n\t"}) {
    TempDir tmp;
    if (content) tmp.WriteFile("pq-session-secrets.json", content);
    auto got = loadPQSecrets(tmp.path(), priv);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->empty());
  }
  TempDir tmp;
  ASSERT_TRUE(savePQSecrets(tmp.path(), {}, priv).ok());
  EXPECT_EQ(Unseal(ReadFile(tmp.File("pq-session-secrets.json")), priv), "{}");
  auto got = loadPQSecrets(tmp.path(), priv);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

// Every one of these ends construction of the daemon, and no error text carries a shared key.
TEST(SecretStore, StoresThatDoNotOpenUnderOurKeyAreRefused) {
  const types::Key priv = NewKey();
  pqSecretMap secrets{{"peer-1", RecordFor(1)}};
  const std::string good_plain = json::Marshal(secrets);
  Bytes nonce(12);
  ASSERT_TRUE(crypto::RandomBytes(nonce).ok());

  TempDir saved;
  ASSERT_TRUE(savePQSecrets(saved.path(), secrets, priv).ok());
  const std::string good_file = ReadFile(saved.File("pq-session-secrets.json"));
  auto env = json::Unmarshal<pqSecretEnvelope>(good_file);
  ASSERT_TRUE(env.ok());
  std::string flipped = env->Ciphertext;
  // Changes one base64 character of the sealed text; choosing between A and B means it always
  // differs from the original.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string file;
    std::string want;  // the whole text, or its start when it ends in "*"
  };
  const Case cases[] = {
      {"another node key", SealAs(good_plain, NewKey(), nonce),
       "decrypt PQ session secrets: crypto: message authentication failed"},
      {"tampered", json::Marshal(pqSecretEnvelope{env->Nonce, flipped}),
       "decrypt PQ session secrets: crypto: message authentication failed"},
      {"padded nonce",
       "{\"nonce\":\"" + env->Nonce + "==\",\"ciphertext\":\"" + env->Ciphertext + "\"}",
       "illegal base64 data at input byte 16"},
      {"padded ciphertext",
       "{\"nonce\":\"" + env->Nonce + "\",\"ciphertext\":\"" + env->Ciphertext + "=\"}",
       "illegal base64 data at input byte *"},
      {"11-byte nonce", SealAs(good_plain, priv, Bytes(11, 3)),
       "decrypt PQ session secrets: nonce is 11 bytes, want 12"},
      {"11-byte nonce, padded",
       "{\"nonce\":\"" + Base64Encode(Bytes(11, 3)) + "\",\"ciphertext\":\"" + env->Ciphertext +
           "\"}",
       "illegal base64 data at input byte 15"},
      {"13-byte nonce", SealAs(good_plain, priv, Bytes(13, 3)),
       "decrypt PQ session secrets: nonce is 13 bytes, want 12"},
      {"not JSON", "{\"nonce\":", "json: *"},
      {"wrong type", "{\"nonce\":12,\"ciphertext\":\"\"}", "json: field \"nonce\": *"},
      {"sealed list", SealAs("[1]", priv, nonce), "json: want object, got array"},
      {"bad row", SealAs("{\"peer-1\":{\"ciphertextHash\":\"h\",\"sharedKey\":7}}", priv, nonce),
       "json: field \"peer-1.sharedKey\": want string, got number"},
      {"row not an object", SealAs("{\"peer-1\":\"x\"}", priv, nonce),
       "json: field \"peer-1\": want object, got string"},
      {"sealed garbage", SealAs("\xff\x00garbage", priv, nonce), "json: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.WriteFile("pq-session-secrets.json", c.file);
    auto got = loadPQSecrets(tmp.path(), priv);
    ASSERT_FALSE(got.ok());
    // The file, the cause, and how to start without the file, which stays as it was.
    const std::string path = tmp.File("pq-session-secrets.json");
    const std::string hint =
        "; move " + path + " away to start without it; peers re-establish post-quantum sessions";
    const std::string whole = got.error().message();
    ASSERT_THAT(whole, StartsWith(path + ": "));
    ASSERT_THAT(whole, EndsWith(hint));
    EXPECT_EQ(ReadFile(path), c.file);
    // Removes the path, its ": " and the hint, leaving only the cause.
    const std::string text =
        whole.substr(path.size() + 2, whole.size() - path.size() - 2 - hint.size());
    if (c.want.back() == '*') {
      EXPECT_THAT(text, StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(text, c.want);
    }
    // No error text may contain the stored shared key.
    EXPECT_EQ(whole.find(secrets["peer-1"].SharedKey), std::string::npos);
  }

  TempDir huge;
  // One byte over the 8 << 20 = 8388608 bound. The read refuses it, and that error comes back
  // without the store's path prefix and hint.
  huge.WriteFile("pq-session-secrets.json", std::string(kMaxSecretStoreSize + 1, ' '));
  auto got = loadPQSecrets(huge.path(), priv);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "read state file " + huge.File("pq-session-secrets.json") + ": exceeds 8388608 bytes");
}

}  // namespace
}  // namespace qv::daemon
