/*
 * Computes and checks the two MACs on handshake messages, and carries out the cookie-reply
 * exchange. The responder's CookieChecker keeps a random secret and derives each cookie as a MAC
 * of the sender's source bytes under that secret. CreateReply seals that cookie under a key
 * derived from the local public key, with the message's MAC1 as associated data. The initiator's
 * CookieGenerator remembers the MAC1 of its last message so that ConsumeReply can open such a
 * reply. Init derives both keys and must run before the other calls.
 */
#include "platform/wireguard/cookie.h"

#include <cstring>
#include <string_view>

#include "platform/crypto/constant_time.h"
#include "platform/crypto/random.h"
#include "platform/wireguard/xchacha20poly1305.h"

namespace qv::wireguard {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

}  // namespace

void CookieChecker::Init(const Key& local_public) {
  mac1_key_ = Hash(AsBytes(kLabelMac1), local_public);
  cookie_key_ = Hash(AsBytes(kLabelCookie), local_public);
  qv::MutexLock lock(mu_);
  have_secret_ = false;
}

bool CookieChecker::CheckMac1(ByteView msg) const {
  // A message must hold both MAC fields; shorter ones are rejected before any offset is taken.
  if (msg.size() < 2 * kMacSize) return false;
  size_t off = Mac1Offset(msg.size());
  auto want = Mac(mac1_key_, msg.first(off));
  // The comparison takes constant time, so its timing does not show how many bytes matched.
  return crypto::ConstantTimeEqual(want, msg.subspan(off, kMacSize));
}

std::array<uint8_t, kMacSize> CookieChecker::CookieFor(ByteView src, Time now) {
  qv::MutexLock lock(mu_);
  // A fresh secret is drawn when there is none yet or the current one is at least
  // kCookieRefreshTime old. If RandomBytes fails, the old secret and its time stay, and the next
  // call tries again.
  if (!have_secret_ || now - secret_set_ >= kCookieRefreshTime) {
    // The secret changes every two minutes, so a cookie is worth at most that long.
    if (crypto::RandomBytes(secret_.mutable_view()).ok()) {
      have_secret_ = true;
      secret_set_ = now;
    }
  }
  // For a given src the cookie stays the same until the secret changes.
  return Mac(secret_.view(), src);
}

bool CookieChecker::CheckMac2(ByteView msg, ByteView src, Time now) {
  if (msg.size() < 2 * kMacSize) return false;
  // CookieFor may replace the secret here, so a cookie issued under the old secret fails.
  auto cookie = CookieFor(src, now);
  size_t off = Mac2Offset(msg.size());
  auto want = Mac(cookie, msg.first(off));
  crypto::SecureZero(cookie);
  return crypto::ConstantTimeEqual(want, msg.subspan(off, kMacSize));
}

Result<CookieReplyMessage> CookieChecker::CreateReply(ByteView msg, uint32_t receiver, ByteView src,
                                                      Time now) {
  if (msg.size() < 2 * kMacSize) return Error::New("wireguard: message too short for a cookie");
  CookieReplyMessage reply;
  reply.receiver = receiver;
  QV_RETURN_IF_ERROR(crypto::RandomBytes(reply.nonce));
  auto cookie = CookieFor(src, now);
  // Binds the reply to this one message. The initiator can open it only with the MAC1 it last
  // sent.
  auto mac1 = msg.subspan(Mac1Offset(msg.size()), kMacSize);
  Bytes sealed = XChaCha20Poly1305Seal(cookie_key_, reply.nonce, cookie, mac1);
  crypto::SecureZero(cookie);
  // The sealed output must exactly fill encrypted_cookie; any other length is an error.
  if (sealed.size() != reply.encrypted_cookie.size()) {
    return Error::New("wireguard: seal cookie");
  }
  std::memcpy(reply.encrypted_cookie.data(), sealed.data(), sealed.size());
  return reply;
}

void CookieGenerator::Init(const Key& remote_public) {
  mac1_key_ = Hash(AsBytes(kLabelMac1), remote_public);
  cookie_key_ = Hash(AsBytes(kLabelCookie), remote_public);
  qv::MutexLock lock(mu_);
  have_last_mac1_ = false;
  cookie_time_.reset();
}

void CookieGenerator::AddMacs(MutableByteView msg, Time now) {
  size_t off1 = Mac1Offset(msg.size()), off2 = Mac2Offset(msg.size());
  auto mac1 = Mac(mac1_key_, msg.first(off1));
  std::memcpy(msg.data() + off1, mac1.data(), kMacSize);
  qv::MutexLock lock(mu_);
  // Kept as the associated data that ConsumeReply needs to open a reply.
  last_mac1_ = mac1;
  have_last_mac1_ = true;
  // A cookie is used a little less long than the responder keeps its secret.
  if (cookie_time_ && now - *cookie_time_ < kCookieRefreshTime - kRekeyTimeout) {
    auto mac2 = Mac(cookie_, msg.first(off2));
    std::memcpy(msg.data() + off2, mac2.data(), kMacSize);
  } else {
    // Without a fresh cookie, MAC2 is all zeros.
    std::memset(msg.data() + off2, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(const CookieReplyMessage& reply, Time now) {
  qv::MutexLock lock(mu_);
  if (!have_last_mac1_) return false;
  // A reply to an earlier message fails once a newer one has replaced last_mac1_.
  auto opened = XChaCha20Poly1305Open(cookie_key_, reply.nonce, reply.encrypted_cookie, last_mac1_);
  if (!opened.ok()) return false;
  // A cookie of the wrong length is wiped and rejected without changing the stored one.
  bool ok = opened->size() == kCookieSize;
  if (ok) std::memcpy(cookie_.data(), opened->data(), kCookieSize);
  crypto::SecureZero(*opened);
  if (!ok) return false;
  cookie_time_ = now;
  // One reply per message sent: a replayed reply cannot refresh the cookie.
  have_last_mac1_ = false;
  return true;
}

}  // namespace qv::wireguard
