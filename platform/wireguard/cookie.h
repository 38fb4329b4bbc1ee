// MAC1 and MAC2 of handshake messages and the cookie-reply exchange that lets a responder
// under load demand proof that an initiator owns its source address.
#pragma once

#include <array>
#include <optional>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/wireguard/messages.h"
#include "platform/wireguard/noise.h"

namespace qv::wireguard {

// The responder side, keyed by the local static public key. Thread-safe.
class CookieChecker {
 public:
  void Init(const Key& local_public);

  // MAC1 proves the sender knows our public key; checked before any expensive work.
  bool CheckMac1(ByteView msg) const;
  // MAC2 proves the sender got a cookie for src (its address and port as bytes) recently.
  bool CheckMac2(ByteView msg, ByteView src, Time now);
  // A cookie reply to msg (an initiation or response) from src, for sender index receiver.
  Result<CookieReplyMessage> CreateReply(ByteView msg, uint32_t receiver, ByteView src, Time now);

 private:
  std::array<uint8_t, kMacSize> CookieFor(ByteView src, Time now);

  Key mac1_key_{};
  Key cookie_key_{};
  mutable qv::Mutex mu_;
  SecretKey secret_ QV_GUARDED_BY(mu_);
  Time secret_set_ QV_GUARDED_BY(mu_){};
  bool have_secret_ QV_GUARDED_BY(mu_) = false;
};

// The initiator side, keyed by the peer's public key. Thread-safe.
class CookieGenerator {
 public:
  void Init(const Key& remote_public);

  // Writes MAC1, and MAC2 while a cookie from the peer is fresh, into a handshake message.
  void AddMacs(MutableByteView msg, Time now);
  // Takes the cookie from a reply to the last message we sent; false when it does not
  // authenticate (forged, or not an answer to our last MAC1).
  bool ConsumeReply(const CookieReplyMessage& reply, Time now);

 private:
  Key mac1_key_{};
  Key cookie_key_{};
  qv::Mutex mu_;
  std::array<uint8_t, kMacSize> last_mac1_ QV_GUARDED_BY(mu_){};
  bool have_last_mac1_ QV_GUARDED_BY(mu_) = false;
  std::array<uint8_t, kCookieSize> cookie_ QV_GUARDED_BY(mu_){};
  std::optional<Time> cookie_time_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::wireguard
