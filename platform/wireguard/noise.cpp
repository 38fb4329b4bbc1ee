/*
 * Implements the handshake as a chain of steps. CreateInitiation runs on the initiator;
 * ConsumeInitiation, AcceptInitiation and CreateResponse run on the responder; ConsumeResponse
 * runs back on the initiator; and DeriveSessionKeys runs on either side. Both sides replay the
 * same transcript: a chaining key ck fed through Kdf and a hash h fed through MixHash, which match
 * only if every DH and AEAD step matched. CreateResponse, ConsumeResponse and DeriveSessionKeys
 * refuse a Handshake in the wrong state, and each step writes hs only after all its checks pass.
 * Temporary secrets are zeroed on every exit.
 */
#include "platform/wireguard/noise.h"

#include <cstring>
#include <string_view>

#include "platform/crypto/aead.h"
#include "platform/crypto/blake2s.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"

namespace qv::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// The chaining key and hash every handshake starts from, and the hash after mixing in the
// responder's static key, are fixed per key; they are cheap enough to compute each time.
void InitialState(Key& ck, Key& h, const Key& responder_static) {
  // Both sides pass the responder's static key here (the initiator passes remote_public, the
  // responder local_public), so their starting h values agree.
  ck = Hash(AsBytes(kConstruction));
  h = Hash(ck, AsBytes(kIdentifier));
  h = Hash(h, responder_static);
}

void MixHash(Key& h, ByteView data) { h = Hash(h, data); }

// Only the first Kdf output is kept as the new chaining key.
void MixKey(Key& ck, ByteView input) { Kdf1(ck, ck, input); }

// Each AEAD key below is fresh from a Kdf step and seals or opens a single field, so a zero nonce
// is never used twice under one key.
const std::array<uint8_t, 12> kZeroNonce{};

// On failure, out keeps its old contents and the caller abandons the step.
bool Dh(Key& out, ByteView priv, ByteView pub) {
  auto r = crypto::X25519(priv, pub);
  if (!r.ok()) return false;
  out = *r;
  crypto::SecureZero(*r);
  return true;
}

// Zeroes the secrets of a handshake step when it ends, on the error paths as on success.
template <size_t N>
class WipeOnExit {
 public:
  // The destructor zeroes the secrets through these views, so the arrays must outlive the object;
  // each function declares them before it.
  template <typename... T>
  explicit WipeOnExit(T&... secrets) : secrets_{MutableByteView(secrets)...} {}
  ~WipeOnExit() {
    for (auto s : secrets_) crypto::SecureZero(s);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::array<MutableByteView, N> secrets_;
};
// The deduction guide sets N from the argument count; for example, wipe(ck, k, dh, eph) becomes
// WipeOnExit<4>.
template <typename... T>
WipeOnExit(T&...) -> WipeOnExit<sizeof...(T)>;

// A fresh ephemeral key pair; the private half is wiped by the caller.
Error NewEphemeral(Key& priv, Key& pub) {
  auto p = NewPrivateKey();
  if (!p.ok()) return p.error();
  priv = *p;
  crypto::SecureZero(*p);
  QV_ASSIGN_OR_RETURN(pub, PublicKeyOf(priv));
  return Error();
}

}  // namespace

// The three parts are hashed as one concatenated input, and empty defaults add nothing, so Hash(x)
// is the plain BLAKE2s of x.
Key Hash(ByteView a, ByteView b, ByteView c) {
  crypto::Blake2sHasher hasher;
  hasher.Update(a).Update(b).Update(c);
  Key out;
  (void)hasher.Final(out);
  return out;
}

std::array<uint8_t, kMacSize> Mac(ByteView key, ByteView data) {
  std::array<uint8_t, kMacSize> out;
  (void)crypto::Blake2s(out, data, key);
  return out;
}

// HKDF over HMAC-BLAKE2s: prk = HMAC(key, input), then T1 = HMAC(prk, 0x01). key and input are
// read only while computing prk, so an output may be the same array as key, as in the callers'
// Kdf2(ck, k, ck, ...).
void Kdf1(Key& t0, ByteView key, ByteView input) {
  auto prk = crypto::HmacBlake2s(key, input);
  const uint8_t one = 1;
  t0 = crypto::HmacBlake2s(prk, ByteView(&one, 1));
  crypto::SecureZero(prk);
}

// T2 = HMAC(prk, T1 || 0x02), with the 33-byte buffer holding 32 bytes of T1 plus the counter
// byte.
void Kdf2(Key& t0, Key& t1, ByteView key, ByteView input) {
  auto prk = crypto::HmacBlake2s(key, input);
  const uint8_t one = 1;
  Key a = crypto::HmacBlake2s(prk, ByteView(&one, 1));
  std::array<uint8_t, 33> buf;
  std::memcpy(buf.data(), a.data(), 32);
  buf[32] = 2;
  t1 = crypto::HmacBlake2s(prk, buf);
  t0 = a;
  crypto::SecureZero(prk);
  crypto::SecureZero(buf);
  crypto::SecureZero(a);
}

// Continues the chain with T3 = HMAC(prk, T2 || 0x03).
void Kdf3(Key& t0, Key& t1, Key& t2, ByteView key, ByteView input) {
  auto prk = crypto::HmacBlake2s(key, input);
  const uint8_t one = 1;
  Key a = crypto::HmacBlake2s(prk, ByteView(&one, 1));
  std::array<uint8_t, 33> buf;
  std::memcpy(buf.data(), a.data(), 32);
  buf[32] = 2;
  Key b = crypto::HmacBlake2s(prk, buf);
  std::memcpy(buf.data(), b.data(), 32);
  buf[32] = 3;
  t2 = crypto::HmacBlake2s(prk, buf);
  t0 = a;
  t1 = b;
  crypto::SecureZero(prk);
  crypto::SecureZero(buf);
  crypto::SecureZero(a);
  crypto::SecureZero(b);
}

Result<Key> NewPrivateKey() {
  Key k;
  QV_RETURN_IF_ERROR(crypto::RandomBytes(k));
  // X25519 clamping: clear the low three bits and the top bit, and set bit 254. For example, a
  // first byte of 0xFF becomes 0xF8, and a last byte of 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Result<Key> PublicKeyOf(const Key& private_key) {
  return crypto::X25519PublicFromPrivate(private_key);
}

void Handshake::Clear() {
  state = State::kZeroed;
  chain_key = SecretKey();
  crypto::SecureZero(hash);
  local_ephemeral = SecretKey();
  remote_ephemeral = {};
  local_index = 0;
  remote_index = 0;
}

Error CreateInitiation(Handshake& hs, InitiationMessage& msg, const Key& local_public,
                       const Key& remote_public, const SecretKey& ss, uint32_t local_index,
                       Time now) {
  Key ck, h, k, dh, eph, eph_pub;
  // The wipe also covers the early returns of QV_RETURN_IF_ERROR; on success, hs has already taken
  // SecretKey copies by the time the destructor runs.
  WipeOnExit wipe(ck, k, dh, eph);
  InitialState(ck, h, remote_public);
  QV_RETURN_IF_ERROR(NewEphemeral(eph, eph_pub));
  // Starting from a fresh message leaves mac1 and mac2 zero for the caller to fill.
  msg = InitiationMessage();
  msg.sender = local_index;
  // e
  msg.ephemeral = eph_pub;
  MixKey(ck, eph_pub);
  MixHash(h, eph_pub);
  // es
  if (!Dh(dh, eph, remote_public)) return Error::New("wireguard: invalid peer public key");
  Kdf2(ck, k, ck, dh);
  // s
  crypto::ChaCha20Poly1305 aead(k);
  // Using h as associated data binds the sealed static key to everything mixed in so far.
  if (!aead.SealInto(msg.encrypted_static, kZeroNonce, local_public, h).ok()) {
    return Error::New("wireguard: seal static key");
  }
  MixHash(h, msg.encrypted_static);
  // ss
  Kdf2(ck, k, ck, ss.view());
  // {t}
  auto ts = Tai64nFromTime(now);
  crypto::ChaCha20Poly1305 aead2(k);
  if (!aead2.SealInto(msg.encrypted_timestamp, kZeroNonce, ts, h).ok()) {
    return Error::New("wireguard: seal timestamp");
  }
  MixHash(h, msg.encrypted_timestamp);

  // hs is touched only after every step has succeeded, so an error leaves any earlier handshake in
  // hs intact; Clear drops old values such as remote_index.
  hs.Clear();
  hs.state = Handshake::State::kInitiationCreated;
  hs.chain_key = SecretKey(ck);
  hs.hash = h;
  hs.local_ephemeral = SecretKey(eph);
  hs.local_index = local_index;
  return Error();
}

std::optional<ConsumedInitiation> ConsumeInitiation(const InitiationMessage& msg,
                                                    const SecretKey& local_private,
                                                    const Key& local_public) {
  ConsumedInitiation out;
  Key ck, h, k, dh;
  std::optional<ConsumedInitiation> result;
  InitialState(ck, h, local_public);
  // e
  MixKey(ck, msg.ephemeral);
  MixHash(h, msg.ephemeral);
  // es
  if (Dh(dh, local_private.view(), msg.ephemeral)) {
    Kdf2(ck, k, ck, dh);
    // s: the initiator's identity, authenticated by the es key
    crypto::ChaCha20Poly1305 aead(k);
    if (aead.OpenInto(out.remote_static, kZeroNonce, msg.encrypted_static, h).ok()) {
      MixHash(h, msg.encrypted_static);
      // ss
      if (Dh(dh, local_private.view(), out.remote_static)) {
        Kdf2(ck, k, ck, dh);
        // {t}
        crypto::ChaCha20Poly1305 aead2(k);
        // The timestamp is only decrypted here; comparing it with earlier ones to refuse replays
        // is left to the caller.
        if (aead2.OpenInto(out.timestamp, kZeroNonce, msg.encrypted_timestamp, h).ok()) {
          MixHash(h, msg.encrypted_timestamp);
          out.remote_index = msg.sender;
          out.remote_ephemeral = msg.ephemeral;
          out.hash = h;
          out.chain_key = SecretKey(ck);
          result = std::move(out);
        }
      }
    }
  }
  crypto::SecureZero(ck);
  crypto::SecureZero(k);
  crypto::SecureZero(dh);
  return result;
}

// local_index and local_ephemeral stay zero; CreateResponse sets local_index.
void AcceptInitiation(Handshake& hs, const ConsumedInitiation& in) {
  hs.Clear();
  hs.state = Handshake::State::kInitiationConsumed;
  hs.chain_key = in.chain_key;
  hs.hash = in.hash;
  hs.remote_ephemeral = in.remote_ephemeral;
  hs.remote_index = in.remote_index;
}

Error CreateResponse(Handshake& hs, ResponseMessage& msg, const Key& remote_static,
                     const SecretKey& psk, uint32_t local_index) {
  if (hs.state != Handshake::State::kInitiationConsumed) {
    return Error::New("wireguard: no initiation to respond to");
  }
  Key ck = hs.chain_key.array(), h = hs.hash, k, t, dh, eph, eph_pub;
  WipeOnExit wipe(ck, k, t, dh, eph);
  QV_RETURN_IF_ERROR(NewEphemeral(eph, eph_pub));
  msg = ResponseMessage();
  msg.sender = local_index;
  msg.receiver = hs.remote_index;
  // Errors are carried in err rather than returned early, so the state update below happens only
  // when every step succeeded.
  Error err;
  // e
  msg.ephemeral = eph_pub;
  MixKey(ck, eph_pub);
  MixHash(h, eph_pub);
  // ee
  if (!Dh(dh, eph, hs.remote_ephemeral)) err = Error::New("wireguard: invalid ephemeral key");
  // se
  if (err.ok()) {
    MixKey(ck, dh);
    if (!Dh(dh, eph, remote_static)) err = Error::New("wireguard: invalid peer public key");
  }
  if (err.ok()) {
    MixKey(ck, dh);
    // psk
    Kdf3(ck, t, k, ck, psk.view());
    MixHash(h, t);
    // {}
    crypto::ChaCha20Poly1305 aead(k);
    // The plaintext is empty, so the sealed output is the 16-byte tag alone.
    if (!aead.SealInto(msg.encrypted_nothing, kZeroNonce, {}, h).ok()) {
      err = Error::New("wireguard: seal response");
    }
  }
  if (err.ok()) {
    MixHash(h, msg.encrypted_nothing);
    hs.state = Handshake::State::kResponseCreated;
    hs.chain_key = SecretKey(ck);
    hs.hash = h;
    hs.local_index = local_index;
    hs.local_ephemeral = SecretKey();
  }
  return err;
}

bool ConsumeResponse(Handshake& hs, const ResponseMessage& msg, const SecretKey& local_private,
                     const SecretKey& psk) {
  // A response whose receiver is not our index belongs to some other handshake.
  if (hs.state != Handshake::State::kInitiationCreated || msg.receiver != hs.local_index) {
    return false;
  }
  Key ck = hs.chain_key.array(), h = hs.hash, k, t, dh;
  bool ok = false;
  // e
  MixKey(ck, msg.ephemeral);
  MixHash(h, msg.ephemeral);
  // ee
  if (Dh(dh, hs.local_ephemeral.view(), msg.ephemeral)) {
    MixKey(ck, dh);
    // se
    if (Dh(dh, local_private.view(), msg.ephemeral)) {
      MixKey(ck, dh);
      // psk
      Kdf3(ck, t, k, ck, psk.view());
      MixHash(h, t);
      // {}: proves the responder holds its static key and the same preshared key
      crypto::ChaCha20Poly1305 aead(k);
      std::array<uint8_t, 1> none;
      if (aead.OpenInto(none, kZeroNonce, msg.encrypted_nothing, h).ok()) {
        MixHash(h, msg.encrypted_nothing);
        ok = true;
      }
    }
  }
  // A failed response leaves the pending initiation untouched, so a forged reply cannot spoil it.
  if (ok) {
    hs.state = Handshake::State::kResponseConsumed;
    hs.chain_key = SecretKey(ck);
    hs.hash = h;
    hs.remote_index = msg.sender;
    hs.remote_ephemeral = msg.ephemeral;
    hs.local_ephemeral = SecretKey();
  }
  crypto::SecureZero(ck);
  crypto::SecureZero(k);
  crypto::SecureZero(t);
  crypto::SecureZero(dh);
  return ok;
}

std::optional<SessionKeys> DeriveSessionKeys(Handshake& hs) {
  bool initiator;
  if (hs.state == Handshake::State::kResponseConsumed) {
    initiator = true;
  } else if (hs.state == Handshake::State::kResponseCreated) {
    initiator = false;
  } else {
    return std::nullopt;
  }
  Key a, b;
  // With empty input, the first output is the initiator-to-responder key, so each side's send key
  // equals the other side's receive key.
  Kdf2(a, b, hs.chain_key.view(), {});
  SessionKeys keys;
  keys.send = SecretKey(initiator ? a : b);
  keys.receive = SecretKey(initiator ? b : a);
  crypto::SecureZero(a);
  crypto::SecureZero(b);
  uint32_t li = hs.local_index, ri = hs.remote_index;
  // Clear sets the state to kZeroed, so a second call returns nullopt; the indices are restored
  // for the Keypair that uses these keys.
  hs.Clear();
  hs.local_index = li;
  hs.remote_index = ri;
  return keys;
}

}  // namespace qv::wireguard
