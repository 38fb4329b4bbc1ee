#include "platform/wireguard/noise.h"

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/crypto/x25519.h"
#include "platform/wireguard/cookie.h"

namespace qv::wireguard {
namespace {

struct Identity {
  Key priv, pub;
  static Identity New() {
    Identity id;
    id.priv = NewPrivateKey().value();
    id.pub = PublicKeyOf(id.priv).value();
    return id;
  }
};

SecretKey Ss(const Identity& a, const Identity& b) {
  return SecretKey(crypto::X25519(a.priv, b.pub).value());
}

struct Run {
  bool consumed_initiation = false;
  bool consumed_response = false;
  std::optional<SessionKeys> initiator_keys, responder_keys;
  ConsumedInitiation seen;
};

// One handshake; psk_i and psk_r are the preshared keys each side believes in.
Run Handshake1(const Identity& i, const Identity& r, const Key& psk_i, const Key& psk_r, Time now,
               std::function<void(InitiationMessage&)> tamper_init = nullptr,
               std::function<void(ResponseMessage&)> tamper_resp = nullptr) {
  Run run;
  Handshake hi, hr;
  InitiationMessage init;
  EXPECT_TRUE(CreateInitiation(hi, init, i.pub, r.pub, Ss(i, r), 0x1111, now).ok());
  EXPECT_EQ(hi.state, Handshake::State::kInitiationCreated);
  if (tamper_init) tamper_init(init);
  auto consumed = ConsumeInitiation(init, SecretKey(r.priv), r.pub);
  if (!consumed) return run;
  run.consumed_initiation = true;
  run.seen.remote_static = consumed->remote_static;
  run.seen.timestamp = consumed->timestamp;
  run.seen.remote_index = consumed->remote_index;
  AcceptInitiation(hr, *consumed);
  ResponseMessage resp;
  EXPECT_TRUE(CreateResponse(hr, resp, i.pub, SecretKey(psk_r), 0x2222).ok());
  if (tamper_resp) tamper_resp(resp);
  run.responder_keys = DeriveSessionKeys(hr);
  if (!ConsumeResponse(hi, resp, SecretKey(i.priv), SecretKey(psk_i))) return run;
  run.consumed_response = true;
  run.initiator_keys = DeriveSessionKeys(hi);
  EXPECT_EQ(hi.remote_index, 0x2222u);
  EXPECT_EQ(hr.remote_index, 0x1111u);
  return run;
}

TEST(NoiseTest, HandshakeDerivesMatchingKeys) {
  auto i = Identity::New(), r = Identity::New();
  Key psk{};
  psk[3] = 9;
  FakeClock clock;
  auto run = Handshake1(i, r, psk, psk, clock.Now());
  ASSERT_TRUE(run.consumed_response);
  ASSERT_TRUE(run.initiator_keys && run.responder_keys);
  EXPECT_EQ(run.seen.remote_static, i.pub);
  EXPECT_EQ(run.seen.remote_index, 0x1111u);
  EXPECT_EQ(run.seen.timestamp, Tai64nFromTime(clock.Now()));
  EXPECT_EQ(run.initiator_keys->send.array(), run.responder_keys->receive.array());
  EXPECT_EQ(run.initiator_keys->receive.array(), run.responder_keys->send.array());
  EXPECT_NE(run.initiator_keys->send.array(), run.initiator_keys->receive.array());

  // A second handshake between the same keys gives new transport keys (fresh ephemerals).
  auto again = Handshake1(i, r, psk, psk, clock.Now());
  ASSERT_TRUE(again.initiator_keys);
  EXPECT_NE(again.initiator_keys->send.array(), run.initiator_keys->send.array());
}

TEST(NoiseTest, FailuresAreDetected) {
  auto i = Identity::New(), r = Identity::New(), other = Identity::New();
  Key psk{}, psk2{};
  psk2[0] = 1;
  Time now = FakeClock().Now();
  // Preshared keys that differ fail at the initiator, which then derives nothing.
  auto run = Handshake1(i, r, psk, psk2, now);
  EXPECT_TRUE(run.consumed_initiation);
  EXPECT_FALSE(run.consumed_response);
  // An initiation for another responder is not readable.
  Handshake hi;
  InitiationMessage init;
  ASSERT_TRUE(CreateInitiation(hi, init, i.pub, other.pub, Ss(i, other), 1, now).ok());
  EXPECT_FALSE(ConsumeInitiation(init, SecretKey(r.priv), r.pub));
  // Tampering with any encrypted field or the ephemeral key breaks authentication.
  for (auto tamper : std::vector<std::function<void(InitiationMessage&)>>{
           [](InitiationMessage& m) { m.ephemeral[0] ^= 1; },
           [](InitiationMessage& m) { m.encrypted_static[5] ^= 1; },
           [](InitiationMessage& m) { m.encrypted_timestamp[27] ^= 1; }}) {
    EXPECT_FALSE(Handshake1(i, r, psk, psk, now, tamper).consumed_initiation);
  }
  for (auto tamper : std::vector<std::function<void(ResponseMessage&)>>{
           [](ResponseMessage& m) { m.ephemeral[31] ^= 1; },
           [](ResponseMessage& m) { m.encrypted_nothing[0] ^= 1; },
           [](ResponseMessage& m) { m.receiver ^= 1; }}) {
    auto t = Handshake1(i, r, psk, psk, now, nullptr, tamper);
    EXPECT_TRUE(t.consumed_initiation);
    EXPECT_FALSE(t.consumed_response);
  }
}

TEST(NoiseTest, TimestampsOrderAndWhiten) {
  FakeClock clock;
  Time t0 = clock.Now();
  EXPECT_TRUE(Tai64nAfter(Tai64nFromTime(t0 + 1s), Tai64nFromTime(t0)));
  EXPECT_FALSE(Tai64nAfter(Tai64nFromTime(t0), Tai64nFromTime(t0)));
  // Within one whitening step the timestamps are equal, so a replay inside it is refused.
  EXPECT_EQ(Tai64nFromTime(t0 + 1ms), Tai64nFromTime(t0));
  // 2026-01-01T00:00:00Z is 1767225600 s after the epoch, labelled 2^62 + 10 + that.
  auto ts = Tai64nFromTime(t0);
  uint64_t s = 0;
  for (int k = 0; k < 8; ++k) s = s << 8 | ts[k];
  EXPECT_EQ(s, (uint64_t{1} << 62) + 10 + 1767225600);
}

TEST(CookieTest, MacsAndCookieReply) {
  auto r = Identity::New(), other = Identity::New();
  FakeClock clock;
  CookieChecker checker;
  checker.Init(r.pub);
  CookieGenerator gen;
  gen.Init(r.pub);
  std::array<uint8_t, kInitiationSize> msg{};
  msg[0] = 1;
  msg[40] = 7;
  gen.AddMacs(msg, clock.Now());
  EXPECT_TRUE(checker.CheckMac1(msg));
  const uint8_t src[] = {192, 0, 2, 1, 0xca, 0x6c};
  const uint8_t other_src[] = {192, 0, 2, 2, 0xca, 0x6c};
  // Without a cookie MAC2 is zero and fails.
  EXPECT_FALSE(checker.CheckMac2(msg, src, clock.Now()));
  // A MAC1 for another responder key is refused.
  CookieGenerator wrong;
  wrong.Init(other.pub);
  auto msg2 = msg;
  wrong.AddMacs(msg2, clock.Now());
  EXPECT_FALSE(checker.CheckMac1(msg2));

  auto reply = checker.CreateReply(msg, 42, src, clock.Now());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->receiver, 42u);
  auto forged = *reply;
  forged.encrypted_cookie[0] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(forged, clock.Now()));
  EXPECT_TRUE(gen.ConsumeReply(*reply, clock.Now()));
  // The same reply cannot be used twice.
  EXPECT_FALSE(gen.ConsumeReply(*reply, clock.Now()));

  gen.AddMacs(msg, clock.Now());
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, src, clock.Now()));
  // The cookie is bound to the source address.
  EXPECT_FALSE(checker.CheckMac2(msg, other_src, clock.Now()));
  // After the responder's secret changes, the old cookie is worthless.
  clock.Advance(kCookieRefreshTime + 1s);
  EXPECT_FALSE(checker.CheckMac2(msg, src, clock.Now()));
  // And the initiator stops sending a stale cookie.
  gen.AddMacs(msg, clock.Now());
  std::array<uint8_t, kMacSize> zero{};
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), msg.begin() + Mac2Offset(msg.size())));
}

}  // namespace
}  // namespace qv::wireguard
