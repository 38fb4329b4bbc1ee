#include "internal/dns/message.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dns/test_messages.h"

namespace qv::dns {
namespace {

using testing::MakeQuery;
using testing::Put16;
using testing::WireName;

Bytes Header(uint16_t qdcount, uint16_t ancount = 0, uint16_t arcount = 0) {
  Bytes b;
  Put16(b, 0x1234);
  Put16(b, kFlagRD);
  Put16(b, qdcount);
  Put16(b, ancount);
  Put16(b, 0);
  Put16(b, arcount);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kTypeClass = {0, 1, 0, 1};

TEST(Message, ParsesHeaderAndFirstQuestion) {
  Bytes q =
      MakeQuery(0xBEEF, "Box.Alice.mesh.test", kTypeAAAA, testing::WithFlags(kFlagRD | kFlagCD));
  auto m = ParseMessage(q);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->header.id, 0xBEEF);
  EXPECT_EQ(m->header.flags, kFlagRD | kFlagCD);
  EXPECT_FALSE(m->header.response());
  EXPECT_EQ(m->question.name, "Box.Alice.mesh.test.");
  EXPECT_EQ(m->question.wire_name, WireName("Box.Alice.mesh.test"));
  EXPECT_EQ(m->question.type, kTypeAAAA);
  EXPECT_EQ(m->question.qclass, kClassIN);
  EXPECT_FALSE(m->udp_size.has_value());
  EXPECT_EQ(ClientUDPLimit(*m), 512u);
}

TEST(Message, TextFormEscapesSoNoOddNameEqualsAPlainOne) {
  struct Case {
    Bytes wire;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{0}, "."},
           {{1, 'a', 0}, "a."},
           // One label "a.b" must not read as the two labels a and b.
           {{3, 'a', '.', 'b', 4, 'm', 'e', 's', 'h', 0}, "a\\.b.mesh."},
           {{3, 'a', '\\', 'b', 0}, "a\\\\b."},
           {{3, 'a', ' ', 'b', 0}, "a\\032b."},
           {{2, 0, 0x7F, 0}, "\\000\\127."},
           {{2, 0xC3, 0xA9, 0}, "\\195\\169."},
           {{3, '!', '~', '-', 0}, "!~-."},
       }) {
    Bytes msg = Cat({Header(1), c.wire, kTypeClass});
    auto m = ParseMessage(msg);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message();
    EXPECT_EQ(m->question.name, c.text);
    EXPECT_EQ(m->question.wire_name, c.wire);
  }
}

TEST(Message, RefusesWhatDoesNotParse) {
  Bytes label63(64, 'a');
  label63[0] = 63;
  Bytes label64(65, 'a');
  label64[0] = 64;  // the 0x40 bit: an extended label type, not a length
  // 255 bytes on the wire is the most: four 62-byte labels and the root take 4 * 63 + 1 = 253;
  // one more label of 1 byte makes 255, of 2 bytes 256.
  Bytes long_name;
  for (int i = 0; i < 4; ++i) {
    long_name.push_back(62);
    long_name.insert(long_name.end(), 62, 'x');
  }
  Bytes name255 = long_name;
  name255.insert(name255.end(), {1, 'y', 0});
  Bytes name256 = long_name;
  name256.insert(name256.end(), {2, 'y', 'y', 0});

  struct Case {
    std::string what;
    Bytes msg;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"10 bytes", Bytes(10, 0), false},
           {"header only", Header(1), false},
           {"no question", Cat({Header(0), WireName("a"), kTypeClass}), false},
           {"63-byte label", Cat({Header(1), label63, {0}, kTypeClass}), true},
           {"label type 0x40", Cat({Header(1), label64, {0}, kTypeClass}), false},
           {"label type 0x80", Cat({Header(1), {0x81, 'a', 0}, kTypeClass}), false},
           {"255-byte name", Cat({Header(1), name255, kTypeClass}), true},
           {"256-byte name", Cat({Header(1), name256, kTypeClass}), false},
           {"label past the end", Cat({Header(1), {5, 'a', 'b'}}), false},
           {"no root byte", Cat({Header(1), {1, 'a'}}), false},
           {"type cut", Cat({Header(1), WireName("a"), {0}}), false},
           {"class cut", Cat({Header(1), WireName("a"), {0, 1, 0}}), false},
           {"pointer to itself", Cat({Header(1), {0xC0, 12}, kTypeClass}), false},
           {"pointer forward", Cat({Header(1), {0xC0, 14, 1, 'a', 0}, kTypeClass}), false},
           {"pointer into the header", Cat({Header(1), {0xC0, 2}, kTypeClass}), false},
           {"pointer out of bounds", Cat({Header(1), {0xC3, 0xFF}, kTypeClass}), false},
           {"pointer cut", Cat({Header(1), {1, 'a', 0xC0}}), false},
       }) {
    auto m = ParseMessage(c.msg);
    EXPECT_EQ(m.ok(), c.ok) << c.what << (m.ok() ? "" : ": " + m.error().message());
  }
}

// A query with one question and, before its OPT record, a record whose name is "b" and a
// pointer to the question's "mesh": a normal compressed message.
Bytes CompressedRecordQuery() {
  return Cat({Header(1, 0, 2),
              WireName("a.mesh"),
              kTypeClass,
              {1, 'b', 0xC0, 14},
              {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 1},
              {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}});
}

TEST(Message, FollowsBackwardPointersButNeverLoops) {
  auto m = ParseMessage(CompressedRecordQuery());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->udp_size, 0x1000);  // found past the compressed record
  EXPECT_EQ(ClientUDPLimit(*m), 4096u);

  // A record named by a label that runs over the pointer that follows it and a pointer back to
  // that label; forward reading from the target would reach the pointer again. The pointer
  // target must lie before the name that holds it, so this ends.
  Bytes loop = Cat({Header(1, 0, 2),
                    WireName("a"),
                    kTypeClass,
                    {2, 0xC0, 19, 0xC0, 19},
                    {0, 1, 0, 1, 0, 0, 0, 0, 0, 0},
                    {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}});
  auto l = ParseMessage(loop);
  ASSERT_TRUE(l.ok());  // the question is fine; the defect only hides the OPT record
  EXPECT_FALSE(l->udp_size.has_value());
}

// Thousands of questions, each a pointer to the one before, would make a reader that walks
// them all follow millions of pointers; only one question is ever accepted, and that is
// checked before any name is read.
TEST(Message, RefusesAnyQuestionCountButOne) {
  Bytes two = Cat({Header(2), WireName("a.mesh"), kTypeClass, {0xC0, 12}, kTypeClass});
  struct Case {
    std::string what;
    Bytes msg;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"none", Cat({Header(0), WireName("a.mesh"), kTypeClass}), false},
           {"one", Cat({Header(1), WireName("a.mesh"), kTypeClass}), true},
           {"two, each well formed", two, false},
           {"the first of a chain, alone", testing::ChainedQuestions(1), true},
           {"10,915 chained", testing::ChainedQuestions(10915), false},
       }) {
    auto m = ParseMessage(c.msg);
    EXPECT_EQ(m.ok(), c.ok) << c.what << (m.ok() ? "" : ": " + m.error().message());
  }
  ASSERT_EQ(testing::ChainedQuestions(10915).size(), testing::kMaxUDPPayload4);
}

// Each name follows at most 127 pointers, and the search for the OPT record passes at most 16
// records and 256 pointers in all, so no arrangement of records makes it do more than that.
TEST(Message, BoundsTheSearchForTheOptRecord) {
  using testing::PointerChainRecords;
  using testing::RootRecords;
  struct Case {
    std::string what;
    Bytes msg;
    bool found;  // whether the OPT record's UDP size is read
  };
  // PointerChainRecords(hops, n): a carrier record, then n records each named through hops
  // pointers.
  for (const Case& c : std::vector<Case>{
           {"one pointer", PointerChainRecords(1, 1), true},
           {"a chain of 127", PointerChainRecords(127, 1), true},
           {"a chain of 128", PointerChainRecords(128, 1), false},
           {"a chain of 8000", PointerChainRecords(8000, 1), false},
           {"two chains of 127: 254 pointers", PointerChainRecords(127, 2), true},
           {"three chains of 127: 381 pointers", PointerChainRecords(127, 3), false},
           {"15 chains of 17: 255 pointers", PointerChainRecords(17, 15), true},
           {"15 chains of 18: 270 pointers", PointerChainRecords(18, 15), false},
           {"OPT as the 16th record", RootRecords(16), true},
           {"OPT as the 17th record", RootRecords(17), false},
           {"OPT after 5,954 records", RootRecords(5955), false},
       }) {
    auto m = ParseMessage(c.msg);
    ASSERT_TRUE(m.ok()) << c.what << ": " << m.error().message();
    EXPECT_EQ(m->udp_size.has_value(), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(*m->udp_size, 4096) << c.what;
    }
  }
}

TEST(Message, ClientLimitComesFromTheOptRecord) {
  struct Case {
    std::optional<uint16_t> size;
    size_t limit;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 512},
                                         {100, 512},
                                         {512, 512},
                                         {1232, 1232},
                                         {4096, 4096},
                                         {65535, 65535}}) {
    auto m = ParseMessage(MakeQuery(1, "a.b", kTypeA, testing::WithEdns(c.size)));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(ClientUDPLimit(*m), c.limit);
  }
}

TEST(Message, AnswersNeedsIdAndQuestion) {
  auto query = ParseMessage(MakeQuery(7, "Example.org", kTypeA));
  ASSERT_TRUE(query.ok());
  struct Case {
    std::string what;
    Bytes reply;
    bool answers;
  };
  for (const Case& c : std::vector<Case>{
           {"same", MakeQuery(7, "Example.org", kTypeA, testing::WithFlags(kFlagQR)), true},
           {"name in other case", MakeQuery(7, "eXAMPLE.ORG", kTypeA, testing::WithFlags(kFlagQR)),
            true},
           {"not a response", MakeQuery(7, "Example.org", kTypeA), false},
           {"other ID", MakeQuery(8, "Example.org", kTypeA, testing::WithFlags(kFlagQR)), false},
           {"other name", MakeQuery(7, "example.net", kTypeA, testing::WithFlags(kFlagQR)), false},
           {"other type", MakeQuery(7, "Example.org", kTypeAAAA, testing::WithFlags(kFlagQR)),
            false},
           {"other class", MakeQuery(7, "Example.org", kTypeA, testing::WithFlags(kFlagQR, 3)),
            false},
       }) {
    auto r = ParseMessage(c.reply);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Answers(*r, *query), c.answers) << c.what;
  }
}

TEST(Message, BuildsZoneRepliesServFailAndTruncation) {
  Bytes qb = MakeQuery(0x0102, "Box.mesh", kTypeA, testing::WithFlags(kFlagRD | kFlagAD | kFlagCD));
  auto q = ParseMessage(qb);
  ASSERT_TRUE(q.ok());
  Bytes want = {
      0x01, 0x02, 0x84, 0x80, 0, 1,   0,   1,   0,    0,    0, 0,          // header: QR AA RA
      3,    'B',  'o',  'x',  4, 'm', 'e', 's', 'h',  0,    0, 1, 0,   1,  // question as asked
      0xC0, 12,   0,    1,    0, 1,   0,   0,   0x01, 0x2C, 0, 4, 100, 64, 0, 5};  // A, TTL 300
  EXPECT_EQ(BuildZoneReply(*q, true, kRcodeNoError, net::IPAddr::MustParse("100.64.0.5")), want);

  Bytes aaaa = BuildZoneReply(*q, false, kRcodeNoError, net::IPAddr::MustParse("fd7a::1"));
  ASSERT_EQ(aaaa.size(), 26u + 12 + 16);
  EXPECT_EQ(aaaa[2], 0x84);
  EXPECT_EQ(aaaa[3], 0x00);
  EXPECT_EQ(aaaa[29], kTypeAAAA);
  EXPECT_EQ(aaaa[37], 16);

  Bytes nx = BuildZoneReply(*q, false, kRcodeNXDomain, std::nullopt);
  Bytes nx_want(want.begin(), want.begin() + 26);
  nx_want[3] = 0x03;  // RA clear, RCODE 3
  nx_want[7] = 0;     // no answer
  EXPECT_EQ(nx, nx_want);

  Bytes sf = BuildServFail(qb);
  Bytes expect_sf = qb;
  expect_sf[2] |= 0x80;
  expect_sf[3] = static_cast<uint8_t>((expect_sf[3] & 0xF0) | 2);
  EXPECT_EQ(sf, expect_sf);
  EXPECT_EQ(sf[3] & 0xF0, qb[3] & 0xF0);  // AD and CD kept

  Bytes big = MakeQuery(0x0102, "Box.mesh", kTypeA, testing::WithFlags(kFlagQR | kFlagRA));
  Put16(big, 0);
  big.resize(3000, 0xAB);
  big[7] = 1;  // one answer, never read
  auto r = ParseMessage(big);
  ASSERT_TRUE(r.ok());
  Bytes tc = BuildTruncated(*r);
  Bytes tc_want =
      MakeQuery(0x0102, "Box.mesh", kTypeA, testing::WithFlags(kFlagQR | kFlagRA | kFlagTC));
  EXPECT_EQ(tc, tc_want);
}

// Truncations and random byte flips of valid messages: the parser must never read outside the
// message (the sanitizer tree checks), and whatever parses must survive a round trip through a
// zone reply.
TEST(Message, RandomisedDamageIsSafe) {
  std::vector<Bytes> seeds = {
      MakeQuery(1, "a.b.mesh.test", kTypeA),
      MakeQuery(2, "x", kTypeAAAA, testing::WithEdns(1232, 40)),
      CompressedRecordQuery(),
      Cat({Header(1, 1),
           WireName("q.r"),
           kTypeClass,
           {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4},
           {1, 2, 3, 4}}),
  };
  std::mt19937 rng(20);
  size_t parsed = 0;
  for (const Bytes& seed : seeds) {
    for (size_t n = 0; n <= seed.size(); ++n) {
      // Exactly sized copies, so reading one byte past the end is an ASan error.
      Bytes cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n));
      parsed += ParseMessage(cut).ok();
    }
    for (int round = 0; round < 20000; ++round) {
      Bytes m = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<uint8_t>(rng());
      if (rng() % 4 == 0) m.resize(rng() % (m.size() + 1));
      auto p = ParseMessage(m);
      if (!p.ok()) continue;
      ++parsed;
      ASSERT_LE(p->question.wire_name.size(), kMaxName);
      auto again = ParseMessage(BuildZoneReply(*p, true, kRcodeNoError, std::nullopt));
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->question.name, p->question.name);
      EXPECT_EQ(again->question.type, p->question.type);
      EXPECT_TRUE(Answers(*again, *p));
      auto tc = ParseMessage(BuildTruncated(*again));
      ASSERT_TRUE(tc.ok());
      EXPECT_EQ(tc->question.wire_name, p->question.wire_name);
    }
  }
  EXPECT_GT(parsed, 100u);  // the damage left enough messages whole to exercise the round trip
}

}  // namespace
}  // namespace qv::dns
