/*
 * Table tests for the STUN Binding encoder and response parser. Messages come from RFC 5769 sample
 * files or are built with Attr and Msg, which can pad or leave unpadded, override the header
 * length and change type, cookie or transaction id. Each case compares one string: the endpoint
 * text on success or the error text on failure. Further tests cut the IPv4 sample at every length,
 * decode an IPv4-mapped IPv6 value, and feed the parser many seeded random datagrams to check that
 * it never crashes.
 */
#include "internal/magicsock/stun.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test/support/peer_process.h"

namespace qv::magicsock {
namespace {

// The transaction id of the RFC 5769 samples.
const TxID kRFCTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A missing file yields an empty Bytes; the size assertions in the tests that read it then report
// the absent test data.
Bytes ReadTestdata(const std::string& name) {
  std::ifstream in(testsupport::SourceDir() + "/testdata/stun/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put16(Bytes& b, uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xff);
}

// With pad false the value is left unpadded, which models a last attribute that ends the datagram
// without padding.
Bytes Attr(uint16_t type, Bytes value, bool pad = true) {
  Bytes b;
  Put16(b, type);
  Put16(b, static_cast<uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (pad && b.size() % 4 != 0) b.push_back(0);
  return b;
}

// A STUN message; the length field is the attributes' size unless given.
Bytes Msg(std::vector<Bytes> attrs, uint16_t type = kBindingSuccessType,
          uint32_t cookie = kSTUNMagicCookie, const TxID& tx = kRFCTx,
          std::optional<uint16_t> length = std::nullopt) {
  Bytes body;
  for (auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  Bytes b;
  Put16(b, type);
  // An explicit length lets a case set the header field to a value that disagrees with the real
  // body size.
  Put16(b, length.value_or(static_cast<uint16_t>(body.size())));
  for (int s = 24; s >= 0; s -= 8) b.push_back((cookie >> s) & 0xff);
  b.insert(b.end(), tx.begin(), tx.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// XOR-MAPPED-ADDRESS values for 192.0.2.1:32853 and 10.1.2.3:4000 (IPv4 needs only the cookie).
const Bytes kXor192 = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
const Bytes kXor10 = {0x00,      0x01,     0x0f ^ 0x21, 0xa0 ^ 0x12,
                      10 ^ 0x21, 1 ^ 0x12, 2 ^ 0xa4,    3 ^ 0x42};
const Bytes kSoftware = {'t', 'e', 's', 't', ' '};

TEST(STUNTest, EncodeBindingRequestIsTheTwentyByteHeader) {
  const auto req = EncodeBindingRequest(kRFCTx);
  const Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7,
                      0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  // Two fresh ids being equal would mean the random source is not used at all; the check cannot
  // prove more than that.
  auto a = NewTxID();
  auto b = NewTxID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(STUNTest, ParseTable) {
  const Bytes rfc4 = ReadTestdata("rfc5769-ipv4-response.bin");
  const Bytes rfc6 = ReadTestdata("rfc5769-ipv6-response.bin");
  ASSERT_EQ(rfc4.size(), 80u) << "testdata/stun is missing";
  ASSERT_EQ(rfc6.size(), 92u);
  TxID other = kRFCTx;
  other[11] ^= 1;
  // The attribute is 4 + 5 = 9 bytes, but its padded step is 12, so the walk stops without finding
  // anything.
  Bytes software_unpadded = Msg({Attr(0x8022, kSoftware, false)});  // 9 bytes left, step 12
  Bytes overlong = Msg({Attr(0x8022, kSoftware)});
  // Bytes 22 and 23 are the first attribute's length field: the 20-byte header plus its 2-byte
  // type.
  overlong[22] = 0x00;
  overlong[23] = 0x40;  // declares 64 value bytes, 8 follow
  // The overlong attribute stops the walk, so the valid XOR-MAPPED-ADDRESS after it is never
  // reached.
  Bytes xor_after_overlong = overlong;
  Bytes tail = Attr(kAttrXORMappedAddress, kXor192);
  xor_after_overlong.insert(xor_after_overlong.end(), tail.begin(), tail.end());

  struct Case {
    const char* name;
    Bytes msg;
    TxID tx;
    const char* want;  // endpoint text or error text
  };
  const std::vector<Case> cases = {
      {"RFC 5769 IPv4 sample", rfc4, kRFCTx, "192.0.2.1:32853"},
      {"RFC 5769 IPv6 sample", rfc6, kRFCTx, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"RFC sample, other transaction", rfc4, other, "magicsock: STUN transaction ID mismatch"},
      {"19 bytes", Bytes(rfc4.begin(), rfc4.begin() + 19), kRFCTx,
       "magicsock: not a STUN success response"},
      {"error response 0x0111", Msg({Attr(kAttrXORMappedAddress, kXor192)}, 0x0111), kRFCTx,
       "magicsock: not a STUN success response"},
      {"binding request", Msg({}, kBindingRequestType), kRFCTx,
       "magicsock: not a STUN success response"},
      {"wrong cookie", Msg({Attr(kAttrXORMappedAddress, kXor192)}, kBindingSuccessType, 0x2112A443),
       kRFCTx, "magicsock: not a STUN success response"},
      {"length field 0 with attributes",
       Msg({Attr(0x8022, kSoftware), Attr(kAttrXORMappedAddress, kXor192)}, kBindingSuccessType,
           kSTUNMagicCookie, kRFCTx, 0),
       kRFCTx, "192.0.2.1:32853"},
      {"length field past the end",
       Msg({Attr(kAttrXORMappedAddress, kXor192)}, kBindingSuccessType, kSTUNMagicCookie, kRFCTx,
           0xfffc),
       kRFCTx, "192.0.2.1:32853"},
      {"header only", Msg({}), kRFCTx, "magicsock: no XOR-MAPPED-ADDRESS in response"},
      {"unpadded last attribute", software_unpadded, kRFCTx,
       "magicsock: no XOR-MAPPED-ADDRESS in response"},
      {"declared length beyond the end", overlong, kRFCTx,
       "magicsock: no XOR-MAPPED-ADDRESS in response"},
      {"walk stops before a later attribute", xor_after_overlong, kRFCTx,
       "magicsock: no XOR-MAPPED-ADDRESS in response"},
      {"only MAPPED-ADDRESS", Msg({Attr(0x0001, {0x00, 0x01, 0x80, 0x55, 192, 0, 2, 1})}), kRFCTx,
       "magicsock: no XOR-MAPPED-ADDRESS in response"},
      {"first of two XOR-MAPPED-ADDRESS",
       Msg({Attr(kAttrXORMappedAddress, kXor10), Attr(kAttrXORMappedAddress, kXor192)}), kRFCTx,
       "10.1.2.3:4000"},
      {"a malformed first XOR-MAPPED-ADDRESS decides",
       Msg({Attr(kAttrXORMappedAddress, {0x00, 0x03, 0, 0, 0, 0, 0, 0}),
            Attr(kAttrXORMappedAddress, kXor192)}),
       kRFCTx, "magicsock: unknown address family"},
      {"family 2 with 8 value bytes",
       Msg({Attr(kAttrXORMappedAddress, {0x00, 0x02, 0xa1, 0x47, 1, 2, 3, 4})}), kRFCTx,
       "magicsock: not a STUN success response"},
      {"family 3", Msg({Attr(kAttrXORMappedAddress, {0x00, 0x03, 0xa1, 0x47, 1, 2, 3, 4})}), kRFCTx,
       "magicsock: unknown address family"},
      {"value of 4 bytes", Msg({Attr(kAttrXORMappedAddress, {0x00, 0x01, 0xa1, 0x47})}), kRFCTx,
       "magicsock: not a STUN success response"},
      {"trailing bytes after the last attribute",
       [] {
         Bytes m = Msg({Attr(kAttrXORMappedAddress, kXor192)});
         m.insert(m.end(), {0xde, 0xad, 0xbe});
         return m;
       }(),
       kRFCTx, "192.0.2.1:32853"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBindingResponse(c.msg, c.tx);
    // One string per case keeps the table flat: the endpoint text when parsing succeeds, the error
    // message otherwise.
    EXPECT_EQ(got.ok() ? got->String() : got.error().message(), c.want);
  }
}

// Every cut must give one of three results, by length: under 20 bytes, not a success response;
// from 20 to 47, no address, because the XOR-MAPPED-ADDRESS attribute is not yet complete; from 48
// on, the address.
TEST(STUNTest, EveryPrefixOfTheSampleStopsCleanly) {
  const Bytes rfc4 = ReadTestdata("rfc5769-ipv4-response.bin");
  ASSERT_EQ(rfc4.size(), 80u);
  // Header 20, SOFTWARE 4+11+1 padding, then XOR-MAPPED-ADDRESS 4+8: complete from 48 bytes on.
  for (size_t n = 0; n <= rfc4.size(); ++n) {
    Bytes cut(rfc4.begin(), rfc4.begin() + n);  // exactly sized, so a read past it is caught
    auto got = ParseBindingResponse(cut, kRFCTx);
    SCOPED_TRACE(n);
    if (n < kSTUNHeaderSize) {
      EXPECT_EQ(got.error().message(), "magicsock: not a STUN success response");
    } else if (n < 48) {
      EXPECT_EQ(got.error().message(), "magicsock: no XOR-MAPPED-ADDRESS in response");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->String(), "192.0.2.1:32853");
    }
  }
}

// Checks that decoding returns plain IPv4 for family 1, and that an IPv4-mapped value under family
// 2 is not collapsed to IPv4.
TEST(STUNTest, DecodeXORMappedAddressReturnsPlainAddresses) {
  auto v4 = decodeXORMappedAddress(kXor192, kRFCTx);
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(v4->Addr().Is4());
  EXPECT_EQ(v4->Port(), 32853);
  // An IPv4-mapped IPv6 address stays IPv6, and carries no zone.
  const net::IPAddr mapped = net::IPAddr::MustParse("::ffff:192.0.2.1");
  // The two port bytes are the same as in kXor192, so this value also decodes to port 32853.
  Bytes value = {0x00, 0x02, 0xa1, 0x47};
  const auto bytes = mapped.As16();
  // For IPv6 the mask is the four cookie bytes followed by the twelve bytes of kRFCTx, matching
  // the mask the decoder applies.
  const uint8_t mask[16] = {0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                            0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  for (int i = 0; i < 16; ++i) value.push_back(bytes[i] ^ mask[i]);
  auto v6 = decodeXORMappedAddress(value, kRFCTx);
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->String(), "[::ffff:192.0.2.1]:32853");
  EXPECT_TRUE(v6->Addr().Zone().empty());
}

TEST(STUNTest, RandomDatagramsNeverCrash) {
  // A fixed seed makes every run feed the same datagrams, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // Mostly small messages with a valid header so the walk runs; some up to 65535 bytes.
    size_t len = (i % 100 == 0) ? rng() % 65536 : rng() % 160;
    Bytes m(len);
    for (auto& b : m) b = static_cast<uint8_t>(byte(rng));
    // Three in four datagrams that are long enough get a valid type, cookie and transaction id.
    // The length field, bytes 2 and 3, stays random, which also tests that the parser ignores it.
    if (len >= kSTUNHeaderSize && i % 4 != 0) {
      Bytes h = Msg({});
      std::copy(h.begin(), h.begin() + 2, m.begin());
      std::copy(h.begin() + 4, h.end(), m.begin() + 4);
      // Short attribute lengths, so some walks reach an XOR-MAPPED-ADDRESS.
      for (size_t off = kSTUNHeaderSize; off + 4 <= len && i % 2 == 0; off += 12) {
        m[off] = 0;
        m[off + 1] = (rng() % 3 == 0) ? 0x20 : 0x22;
        m[off + 2] = 0;
        m[off + 3] = static_cast<uint8_t>(rng() % 24);
      }
    }
    auto got = ParseBindingResponse(m, kRFCTx);
    if (got.ok()) {
      ++accepted;
      // Whatever random input is accepted must still decode to a valid address.
      EXPECT_TRUE(got->Addr().IsValid());
    }
  }
  // Accepted inputs show that the generator reaches the address decoder, so the run tests more
  // than header rejection.
  EXPECT_GT(accepted, 0u) << "the generator never reached an address";
}

}  // namespace
}  // namespace qv::magicsock
