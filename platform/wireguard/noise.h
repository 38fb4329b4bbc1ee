// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake, as plain functions over a handshake
// state: they take keys, messages and the time, and return messages and derived keys. Sockets,
// peers and indices belong to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/crypto/constant_time.h"
#include "platform/wireguard/messages.h"
#include "platform/wireguard/tai64n.h"

namespace qv::wireguard {

using SecretKey = crypto::SecretArray<32>;

// HASH, MAC and KDF of the protocol.
Key Hash(ByteView a, ByteView b = {}, ByteView c = {});
std::array<uint8_t, kMacSize> Mac(ByteView key, ByteView data);
void Kdf1(Key& t0, ByteView key, ByteView input);
void Kdf2(Key& t0, Key& t1, ByteView key, ByteView input);
void Kdf3(Key& t0, Key& t1, Key& t2, ByteView key, ByteView input);

// A fresh private key (clamped as X25519 expects) and the public key of a private key.
Result<Key> NewPrivateKey();
Result<Key> PublicKeyOf(const Key& private_key);

// One side's handshake with one peer.
struct Handshake {
  enum class State {
    kZeroed,
    kInitiationCreated,   // we sent an initiation and wait for the response
    kInitiationConsumed,  // we accepted an initiation and owe a response
    kResponseCreated,     // we answered; keys can be derived (responder)
    kResponseConsumed,    // we got the answer; keys can be derived (initiator)
  };
  State state = State::kZeroed;
  SecretKey chain_key;
  Key hash{};
  SecretKey local_ephemeral;
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  void Clear();
};

// What the responder learns from a valid initiation before it knows which peer sent it.
struct ConsumedInitiation {
  Key remote_static{};
  Tai64n timestamp{};
  uint32_t remote_index = 0;
  Key remote_ephemeral{};
  Key hash{};
  SecretKey chain_key;
};

// The two transport keys of a completed handshake.
struct SessionKeys {
  SecretKey send;
  SecretKey receive;
};

// Initiator: fills every field of msg but the two MACs and moves hs to kInitiationCreated.
// ss is DH(local static, remote static), computed once per peer.
Error CreateInitiation(Handshake& hs, InitiationMessage& msg, const Key& local_public,
                       const Key& remote_public, const SecretKey& ss, uint32_t local_index,
                       Time now);

// Responder: decrypts and checks an initiation addressed to the local static key.
std::optional<ConsumedInitiation> ConsumeInitiation(const InitiationMessage& msg,
                                                    const SecretKey& local_private,
                                                    const Key& local_public);
// Responder: takes a consumed initiation into the peer's handshake state.
void AcceptInitiation(Handshake& hs, const ConsumedInitiation& in);

// Responder: fills every field of msg but the MACs (hs must be kInitiationConsumed).
Error CreateResponse(Handshake& hs, ResponseMessage& msg, const Key& remote_static,
                     const SecretKey& psk, uint32_t local_index);

// Initiator: checks the response against hs (kInitiationCreated); commits only on success.
bool ConsumeResponse(Handshake& hs, const ResponseMessage& msg, const SecretKey& local_private,
                     const SecretKey& psk);

// Either side, after kResponseCreated or kResponseConsumed: the transport keys. Clears hs's
// secrets but keeps its indices.
std::optional<SessionKeys> DeriveSessionKeys(Handshake& hs);

}  // namespace qv::wireguard
