/*
 * Exercises the message wire formats and one text parser. Marshal and Parse are checked in round
 * trips, MessageType and TransportHeader::Parse against exact and off-by-one sizes, and seeded
 * random bytes are checked to be parsed by some parser exactly when MessageType names a type.
 * Random configuration text is fed to ParseSetText, and every allowed_ip prefix it accepts must
 * already be masked.
 */
#include "platform/wireguard/messages.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/wireguard/uapi.h"

namespace qv::wireguard {
namespace {

// Marker bytes sit at both ends of several fields, such as encrypted_static[47] and mac1[15], so a
// wrong field offset in Marshal or Parse shows up as a mismatch.
TEST(MessagesTest, RoundTripsAndSizes) {
  InitiationMessage in;
  in.sender = 0x01020304;
  in.ephemeral[0] = 5;
  in.encrypted_static[47] = 6;
  in.encrypted_timestamp[0] = 7;
  in.mac1[15] = 8;
  in.mac2[0] = 9;
  std::array<uint8_t, kInitiationSize> buf;
  in.Marshal(buf);
  EXPECT_EQ(buf[0], 1);
  // The sender index starts right after the 4-byte type word, so the low byte of 0x01020304 lands
  // at offset 4.
  EXPECT_EQ(buf[4], 4);  // indices are little-endian
  auto back = InitiationMessage::Parse(buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sender, in.sender);
  EXPECT_EQ(back->ephemeral, in.ephemeral);
  EXPECT_EQ(back->encrypted_static, in.encrypted_static);
  EXPECT_EQ(back->mac1, in.mac1);
  EXPECT_EQ(back->mac2, in.mac2);
  // MAC1 covers everything before it.
  EXPECT_EQ(Mac1Offset(kInitiationSize), 116u);

  ResponseMessage r;
  r.sender = 1;
  r.receiver = 2;
  r.encrypted_nothing[3] = 4;
  std::array<uint8_t, kResponseSize> rb;
  r.Marshal(rb);
  auto rback = ResponseMessage::Parse(rb);
  ASSERT_TRUE(rback);
  EXPECT_EQ(rback->receiver, 2u);
  EXPECT_EQ(rback->encrypted_nothing, r.encrypted_nothing);

  CookieReplyMessage c;
  c.receiver = 77;
  c.nonce[23] = 1;
  std::array<uint8_t, kCookieReplySize> cb;
  c.Marshal(cb);
  auto cback = CookieReplyMessage::Parse(cb);
  ASSERT_TRUE(cback);
  EXPECT_EQ(cback->receiver, 77u);
  EXPECT_EQ(cback->nonce, c.nonce);
}

// MessageType accepts handshake messages only at their exact size, and only when the three
// reserved bytes after the type are zero.
TEST(MessagesTest, WrongSizesAndReservedBitsAreRefused) {
  Bytes b(kInitiationSize + 1, 0);
  b[0] = 1;
  EXPECT_EQ(MessageType(b), 0u);  // one byte too long
  b.resize(kInitiationSize);
  EXPECT_EQ(MessageType(b), kTypeInitiation);
  b[2] = 1;  // a reserved byte set
  EXPECT_EQ(MessageType(b), 0u);
  // The smallest transport message is 16 header bytes plus a 16-byte tag, so 32 in all: 31 bytes
  // are refused, and 32 bytes give a sealed view holding only the tag.
  Bytes t(kTransportMinSize - 1, 0);
  t[0] = 4;
  EXPECT_FALSE(TransportHeader::Parse(t));
  t.push_back(0);
  auto h = TransportHeader::Parse(t);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sealed.size(), kAeadTag);
}

// The parsers take hostile input: truncated and random bytes must never crash them or make
// them read outside the view (the sanitizer build checks the latter).
TEST(MessagesTest, RandomAndTruncatedInputNeverCrashes) {
  // The fixed seed keeps every run on the same inputs, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    size_t len = rng() % 200;
    auto data = std::make_unique<uint8_t[]>(len + 1);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(rng());
    // Half the inputs get a valid type byte and zeroed reserved bytes; without this, random bytes
    // would almost never get past the type check into the parsers.
    if (len >= 1 && rng() % 2) data[0] = static_cast<uint8_t>(1 + rng() % 4);
    if (len >= 4 && rng() % 2) data[1] = data[2] = data[3] = 0;
    ByteView v(data.get(), len);
    uint32_t type = MessageType(v);
    bool any = InitiationMessage::Parse(v).has_value() || ResponseMessage::Parse(v).has_value() ||
               CookieReplyMessage::Parse(v).has_value() || TransportHeader::Parse(v).has_value();
    // Lengths below 200 cover the 64, 92 and 148 byte sizes as well as transport lengths from 32
    // up, so every parser gets a chance to succeed.
    EXPECT_EQ(any, type != 0);
  }
}

TEST(MessagesTest, RandomConfigTextNeverCrashes) {
  std::mt19937 rng(11);
  const char* keys[] = {"private_key",
                        "listen_port",
                        "fwmark",
                        "replace_peers",
                        "public_key",
                        "remove",
                        "preshared_key",
                        "endpoint",
                        "allowed_ip",
                        "update_only",
                        "persistent_keepalive_interval",
                        "replace_allowed_ips",
                        "protocol_version",
                        ""};
  const char* values[] = {"true",    "1",          "0",    "65536", "-1", "1.2.3.4:5",
                          "[::1]:9", "10.0.0.0/8", "::/0", "hex",   "zz", ""};
  // The value at index 9 is replaced by 64 hex digits, a well-formed key, so key fields can also
  // succeed.
  std::string hex64(64, 'a');
  for (int iter = 0; iter < 5000; ++iter) {
    std::string text;
    int lines = rng() % 8;
    for (int l = 0; l < lines; ++l) {
      if (rng() % 10 == 0) {
        // About one line in ten is up to 19 random bytes instead of a key and value.
        for (int k = rng() % 20; k > 0; --k) text.push_back(static_cast<char>(rng()));
      } else {
        text += keys[rng() % std::size(keys)];
        if (rng() % 8) text += "=";
        int vi = rng() % std::size(values);
        text += vi == 9 ? hex64 : values[vi];
      }
      // About one line in six has no newline, so it runs into the next one.
      if (rng() % 6) text += "\n";
    }
    auto r = ParseSetText(text);
    if (r.ok()) {
      for (const auto& p : r->peers) {
        for (const auto& pre : p.allowed_ips) EXPECT_EQ(pre, pre.Masked());
      }
    }
  }
}

}  // namespace
}  // namespace qv::wireguard
