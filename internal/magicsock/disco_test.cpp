/*
 * Checks the byte layout that the encoders write, and checks DecodeDisco against a table of
 * lengths, magics and type bytes.
 */
#include "internal/magicsock/disco.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::magicsock {
namespace {

const DiscoTxID kTx = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds the magic, the type and kTx, then resizes to total. A larger total pads with 0xee, which
// the decoder must ignore. Total 16 drops the last id byte, which makes the message too short.
Bytes WithType(uint8_t type, size_t total) {
  Bytes b(kDiscoMagic.begin(), kDiscoMagic.end());
  b.push_back(type);
  b.insert(b.end(), kTx.begin(), kTx.end());
  b.resize(total, 0xee);
  return b;
}

TEST(DiscoTest, EncodeWritesMagicTypeAndId) {
  const auto ping = EncodeDiscoPing(kTx);
  const auto pong = EncodeDiscoPong(kTx);
  EXPECT_EQ(std::string(ping.begin(), ping.begin() + 8), "QVNDISCO");
  EXPECT_EQ(ping[8], 1);
  EXPECT_EQ(pong[8], 2);
  EXPECT_EQ(Bytes(ping.begin() + 9, ping.end()), Bytes(kTx.begin(), kTx.end()));
  EXPECT_EQ(Bytes(pong.begin() + 9, pong.end()), Bytes(kTx.begin(), kTx.end()));
  auto a = NewDiscoNonce();
  auto b = NewDiscoNonce();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two fresh ids match with a chance of 2^-64, so this test practically never fails by luck.
  EXPECT_NE(*a, *b);
}

TEST(DiscoTest, DecodeTable) {
  Bytes bad_magic = WithType(1, 17);
  // A single lowercase letter is enough to fail the whole-word magic compare.
  bad_magic[0] = 'q';
  const auto ping = EncodeDiscoPing(kTx);
  struct Case {
    const char* name;
    Bytes msg;
    bool ok, ping, pong;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, false, false},
      {"16 bytes", WithType(1, 16), false, false, false},
      {"magic wrong", bad_magic, false, false, false},
      {"ping", Bytes(ping.begin(), ping.end()), true, true, false},
      {"pong", WithType(2, 17), true, false, true},
      {"type 3", WithType(3, 17), true, false, false},
      {"type 0", WithType(0, 17), true, false, false},
      {"40-byte ping", WithType(1, 40), true, true, false},
      {"1420-byte pong", WithType(2, 1420), true, false, true},
      {"a WireGuard data packet",
       [] {
         // The first eight bytes here are not the magic, so the decoder rejects this 148-byte
         // buffer even though it is long enough.
         Bytes b(148, 0);
         b[0] = 4;
         return b;
       }(),
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedDisco d = DecodeDisco(c.msg);
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(d.is_ping, c.ping);
    EXPECT_EQ(d.is_pong, c.pong);
    if (c.ok) {
      // The id is only checked where decoding succeeded. For rejected messages, d.tx stays zero.
      EXPECT_EQ(d.tx, kTx);
    }
  }
}

}  // namespace
}  // namespace qv::magicsock
