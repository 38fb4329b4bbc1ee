/*
 * Seals and opens the node's store of post-quantum session secrets. The records are marshalled to
 * JSON and sealed with AES-256-GCM under a key hashed from a label and the node's private key,
 * using a fresh random nonce for each save. The nonce and the sealed text are written to the state
 * file as an envelope of unpadded base64. Loading reads the file within a size bound and treats a
 * blank file as empty. Any decode or open failure becomes an error that names the file and
 * explains how to start without it; the file itself is left as it is.
 */
#include "internal/daemon/secret_store.h"

#include "internal/daemon/labels.h"
#include "internal/daemon/secret_store_json.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/state_file.h"
#include "platform/base/encoding.h"
#include "platform/base/utf8.h"
#include "platform/crypto/constant_time.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"

namespace qv::daemon {

std::string pqCiphertextHash(ByteView ciphertext) {
  return Base64Encode(crypto::Sha256(ciphertext), Base64::kRawStd);
}

// The key is SHA-256 over the label followed by the private key bytes, so the same node key always
// yields the same store key.
Result<crypto::Aes256Gcm> pqSecretAEAD(const types::Key& private_key) {
  crypto::Sha256Hasher h;
  h.Update(AsBytes(kSecretStoreKeyLabel));
  h.Update(private_key.bytes());
  crypto::SecretArray<crypto::kAeadKeySize> key(h.Final());
  return crypto::Aes256Gcm(crypto::AeadKey(key.array()));
}

namespace {

// A store that does not open stops the start instead of being replaced: the secrets in it may
// still open under the right node key. The error says how to start without them.
Error unusableStore(const std::string& path, const Error& cause) {
  return Error::New(StrCat(path, ": ", cause.message(), "; move ", path,
                           " away to start without it; peers re-establish post-quantum sessions"));
}

Result<pqSecretMap> openStore(std::string_view text, const types::Key& private_key) {
  QV_ASSIGN_OR_RETURN(pqSecretEnvelope env, json::Unmarshal<pqSecretEnvelope>(text));
  QV_ASSIGN_OR_RETURN(Bytes nonce, Base64Decode(env.Nonce, Base64::kRawStd));
  QV_ASSIGN_OR_RETURN(Bytes sealed, Base64Decode(env.Ciphertext, Base64::kRawStd));
  // AeadNonce reads exactly kAeadNonceSize bytes from nonce.data(), so any other length is refused
  // before the nonce is built.
  if (nonce.size() != crypto::kAeadNonceSize) {
    return Error::New(StrCat("decrypt PQ session secrets: nonce is ", nonce.size(), " bytes, want ",
                             crypto::kAeadNonceSize));
  }
  QV_ASSIGN_OR_RETURN(crypto::Aes256Gcm aead, pqSecretAEAD(private_key));
  // The label is passed as associated data; it must be the one Seal used, or authentication fails.
  auto plain = aead.Open(crypto::AeadNonce(nonce.data(), crypto::kAeadNonceSize), sealed,
                         AsBytes(kSecretStoreLabel));
  if (!plain.ok()) return Wrap(std::move(plain).error(), "decrypt PQ session secrets");
  auto secrets = json::Unmarshal<pqSecretMap>(AsText(*plain));
  // The decrypted text is wiped once it has been parsed; the parsed records still hold the keys.
  crypto::SecureZero(*plain);
  return secrets;
}

}  // namespace

Result<pqSecretMap> loadPQSecrets(std::string_view dir, const types::Key& private_key) {
  const std::string path = statePath(dir, kSecretStoreFile);
  QV_ASSIGN_OR_RETURN(std::string text, readOptionalStateFile(path, kMaxSecretStoreSize));
  // An empty file is what a store looks like that was never written whole; it holds nothing.
  if (TrimUnicodeSpace(text).empty()) return pqSecretMap{};
  auto secrets = openStore(text, private_key);
  if (!secrets.ok()) return unusableStore(path, secrets.error());
  return secrets;
}

Error savePQSecrets(std::string_view dir, const pqSecretMap& secrets,
                    const types::Key& private_key) {
  // An empty map is sealed as "{}", which loads back as an empty map.
  std::string plain = secrets.empty() ? std::string("{}") : json::Marshal(secrets);
  QV_ASSIGN_OR_RETURN(crypto::Aes256Gcm aead, pqSecretAEAD(private_key));
  std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
  Error err = crypto::RandomBytes(nonce);
  if (!err.ok()) {
    // The plaintext is wiped on this early return as well as after sealing.
    crypto::SecureZero(plain);
    return err;
  }
  const Bytes sealed = aead.Seal(nonce, AsBytes(plain), AsBytes(kSecretStoreLabel));
  crypto::SecureZero(plain);
  const pqSecretEnvelope env{Base64Encode(nonce, Base64::kRawStd),
                             Base64Encode(sealed, Base64::kRawStd)};
  return writeStateFile(dir, kSecretStoreFile, json::Marshal(env));
}

}  // namespace qv::daemon
