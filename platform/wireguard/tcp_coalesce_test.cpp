#include "platform/wireguard/tcp_coalesce.h"
#include "platform/wireguard/tcp_segment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qv::wireguard {
namespace {

// A TCP segment with a valid checksum; 12 bytes of timestamp-like options.
Bytes Segment(bool v6, uint32_t seq, size_t payload, uint16_t id, uint8_t flags = 0x10,
              uint8_t fill = 0) {
  size_t ip = v6 ? 40 : 20, tcp = 32;
  Bytes p(ip + tcp + payload, 0);
  if (v6) {
    p[0] = 0x60;
    PutBe16(&p[4], static_cast<uint16_t>(tcp + payload));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    PutBe16(&p[2], static_cast<uint16_t>(p.size()));
    PutBe16(&p[4], id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    PutBe16(&p[10], static_cast<uint16_t>(~Checksum16(ByteView(p.data(), 20))));
  }
  uint8_t* t = p.data() + ip;
  PutBe16(t, 5201);
  PutBe16(t + 2, 40000);
  PutBe32(t + 4, seq);
  PutBe32(t + 8, 777);
  t[12] = static_cast<uint8_t>((tcp / 4) << 4);
  t[13] = flags;
  PutBe16(t + 14, 500);
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP TS
  for (size_t i = 0; i < payload; ++i) t[tcp + i] = static_cast<uint8_t>(seq + i + fill);
  uint32_t tl = static_cast<uint32_t>(tcp + payload);
  uint16_t pseudo = v6 ? Checksum16(ByteView(p.data() + 8, 32), 6 + tl)
                       : Checksum16(ByteView(p.data() + 12, 8), 6 + tl);
  PutBe16(t + 16, static_cast<uint16_t>(~Checksum16(ByteView(t, tl), pseudo)));
  return p;
}

std::vector<CoalescedGroup> Join(const std::vector<Bytes>& pkts) {
  std::vector<ByteView> views(pkts.begin(), pkts.end());
  std::vector<CoalescedGroup> groups;
  CoalesceTcp(views, groups);
  return groups;
}

std::vector<size_t> Counts(const std::vector<CoalescedGroup>& groups) {
  std::vector<size_t> c;
  for (const auto& g : groups) c.push_back(g.count);
  return c;
}

TEST(TcpCoalesceTest, JoinsABurstIntoOneCorrectPacket) {
  for (bool v6 : {false, true}) {
    std::vector<Bytes> pkts;
    uint32_t seq = 0xfffff000;  // wraps during the burst
    for (int i = 0; i < 10; ++i) {
      size_t len = i == 9 ? 300 : 1200;
      pkts.push_back(Segment(v6, seq, len, static_cast<uint16_t>(65530 + i),
                             static_cast<uint8_t>(i == 9 ? 0x18 : 0x10)));
      seq += static_cast<uint32_t>(len);
    }
    auto groups = Join(pkts);
    ASSERT_EQ(groups.size(), 1u) << v6;
    const auto& g = groups[0];
    ASSERT_EQ(g.count, 10u);
    size_t ip = v6 ? 40 : 20;
    EXPECT_EQ(g.ip_header_len, ip);
    EXPECT_EQ(g.header_len, ip + 32);
    EXPECT_EQ(g.segment_size, 1200);
    EXPECT_EQ(g.total_len, ip + 32 + 9 * 1200 + 300);
    const uint8_t* h = g.header.data();
    if (!v6) {
      EXPECT_EQ(Be16(h + 2), g.total_len);
      EXPECT_EQ(Checksum16(ByteView(h, 20)), 0xffff);  // a valid header checksum
      EXPECT_EQ(Be16(h + 4), 65530);                   // the first segment's identifier
    } else {
      EXPECT_EQ(Be16(h + 4), g.total_len - 40);
    }
    const uint8_t* t = h + ip;
    EXPECT_EQ(Be32(t + 4), 0xfffff000u);
    EXPECT_EQ(t[13], 0x18);  // ACK with the last segment's PSH
    // The partial checksum is the pseudo-header sum, so completing it over the joined TCP
    // header and payload gives what a real checksum of the joined segment would.
    Bytes joined(h + ip, h + g.header_len);
    for (const auto& p : pkts) joined.insert(joined.end(), p.begin() + ip + 32, p.end());
    Bytes zeroed = joined;
    zeroed[16] = zeroed[17] = 0;
    uint32_t len = static_cast<uint32_t>(joined.size());
    uint16_t pseudo =
        v6 ? Checksum16(ByteView(h + 8, 32), 6 + len) : Checksum16(ByteView(h + 12, 8), 6 + len);
    EXPECT_EQ(Be16(t + 16), pseudo);
    EXPECT_EQ(Checksum16(joined), Checksum16(zeroed, pseudo));
  }
}

struct BreakCase {
  const char* name;
  std::function<void(std::vector<Bytes>&)> mutate;
  std::vector<size_t> counts;
};

class TcpCoalesceBreakTest : public testing::TestWithParam<BreakCase> {};

TEST_P(TcpCoalesceBreakTest, SplitsWhereTheSystemCouldNotRejoin) {
  std::vector<Bytes> pkts;
  uint32_t seq = 1000;
  for (int i = 0; i < 6; ++i) {
    pkts.push_back(Segment(false, seq, 1000, static_cast<uint16_t>(100 + i)));
    seq += 1000;
  }
  GetParam().mutate(pkts);
  EXPECT_EQ(Counts(Join(pkts)), GetParam().counts);
}

BreakCase Case(const char* name, std::function<void(std::vector<Bytes>&)> f,
               std::vector<size_t> counts) {
  return {name, std::move(f), std::move(counts)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpCoalesceBreakTest,
    testing::Values(
        Case("all_join", [](auto&) {}, {6}),
        Case("sequence_gap", [](auto& p) { p[3] = Segment(false, 4001, 1000, 103); }, {3, 1, 2}),
        Case("push_ends_burst", [](auto& p) { p[2] = Segment(false, 3000, 1000, 102, 0x18); },
             {3, 3}),
        Case("syn_alone", [](auto& p) { p[0] = Segment(false, 1000, 1000, 100, 0x12); }, {1, 5}),
        Case("fin_alone", [](auto& p) { p[5] = Segment(false, 6000, 1000, 105, 0x11); }, {5, 1}),
        Case("shorter_segment_ends_burst",
             [](auto& p) {
               p[2] = Segment(false, 3000, 500, 102);
               for (int i = 3; i < 6; ++i) {
                 p[i] = Segment(false, 3500 + 1000 * (i - 3), 1000, static_cast<uint16_t>(100 + i));
               }
             },
             {3, 3}),
        Case("identifier_jump", [](auto& p) { p[4] = Segment(false, 5000, 1000, 999); }, {4, 1, 1}),
        Case("other_ack",
             [](auto& p) {
               p[1][20 + 11] ^= 1;
               p[1][30] = p[1][31] = 0;
             },
             {1, 1, 4}),
        Case("other_ttl", [](auto& p) { p[3][8] = 63; }, {3, 1, 2}),
        Case("other_options", [](auto& p) { p[2][20 + 25] = 9; }, {2, 1, 3}),
        Case("fragment", [](auto& p) { p[0][6] |= 0x20; }, {1, 5}),
        Case("no_payload", [](auto& p) { p[0] = Segment(false, 1000, 0, 100); }, {1, 5}),
        Case("not_tcp", [](auto& p) { p[1][9] = 17; }, {1, 1, 4}),
        Case("other_family", [](auto& p) { p[3] = Segment(true, 4000, 1000, 0); }, {3, 1, 2})),
    [](const auto& info) { return std::string(info.param.name); });

// Splitting a joined packet gives back exactly the segments it was joined from, checksums
// included: the two directions of the offload agree with each other and with the originals.
TEST(TcpSegmentTest, SplitUndoesJoin) {
  for (bool v6 : {false, true}) {
    std::vector<Bytes> pkts;
    uint32_t seq = 0xffffff00;
    for (int i = 0; i < 7; ++i) {
      size_t len = i == 6 ? 77 : 1300;
      pkts.push_back(Segment(v6, seq, len, static_cast<uint16_t>(65533 + i),
                             static_cast<uint8_t>(i == 6 ? 0x18 : 0x10)));  // PSH on the last
      seq += static_cast<uint32_t>(len);
    }
    auto groups = Join(pkts);
    ASSERT_EQ(groups.size(), 1u);
    const auto& g = groups[0];
    Bytes big(g.header.begin(), g.header.begin() + g.header_len);
    for (const auto& p : pkts) big.insert(big.end(), p.begin() + g.header_len, p.end());
    auto plan = PlanTcpSplit(big, g.segment_size);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->segments, pkts.size());
    Bytes out(2000);
    for (size_t k = 0; k < pkts.size(); ++k) {
      size_t n = WriteTcpSegment(big, *plan, k, out);
      ASSERT_EQ(Bytes(out.begin(), out.begin() + n), pkts[k]) << v6 << " segment " << k;
    }
  }
  EXPECT_FALSE(PlanTcpSplit(Segment(false, 1, 10, 1), 0));
  Bytes udp = Segment(false, 1, 10, 1);
  udp[9] = 17;
  EXPECT_FALSE(PlanTcpSplit(udp, 1000));
}

// The word-at-a-time checksum against its definition (big-endian 16-bit words, an odd last
// byte padded with zero, carries folded back) for every length and alignment that takes a
// different path through it, with and without a starting sum.
TEST(TcpCoalesceTest, ChecksumMatchesTheDefinition) {
  auto reference = [](const uint8_t* p, size_t n, uint32_t initial) {
    uint64_t sum = initial;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
    if (n % 2) sum += uint32_t{p[n - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
  };
  std::vector<uint8_t> data(70000);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  std::vector<uint8_t> ones(65535, 0xff);
  for (uint32_t initial : {0u, 6u, 0xffffu, 0x3fffeu}) {
    for (size_t offset : {0, 1, 3}) {
      for (size_t n : {0, 1, 2, 3, 4, 5, 15, 16, 17, 31, 33, 1379, 1420, 65535}) {
        ASSERT_EQ(Checksum16(ByteView(data.data() + offset, n), initial),
                  reference(data.data() + offset, n, initial))
            << "offset " << offset << " length " << n << " initial " << initial;
      }
    }
    // All ones: the sum that carries on every addition.
    ASSERT_EQ(Checksum16(ByteView(ones), initial), reference(ones.data(), ones.size(), initial));
  }
}

// Batches of one flow (and sometimes a second one, other ports) through one coalescer: what
// each batch is cut into, as the run of counts.
struct OrderCase {
  const char* name;
  // Per batch: the sequence numbers (in units of 1000 bytes) of flow 1, then of flow 2.
  std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> batches;
  std::vector<std::vector<size_t>> counts;
};

class TcpCoalescerOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(TcpCoalescerOrderTest, JoinsOnlyFlowsArrivingInSequence) {
  TcpCoalescer c;
  uint16_t id = 0;
  for (size_t b = 0; b < GetParam().batches.size(); ++b) {
    std::vector<Bytes> pkts;
    for (int flow : {1, 2}) {
      const auto& seqs = flow == 1 ? GetParam().batches[b].first : GetParam().batches[b].second;
      for (uint32_t s : seqs) {
        Bytes p = Segment(false, s * 1000, 1000, id++);
        if (flow == 2) {
          p[20] ^= 1;  // another source port
        }
        pkts.push_back(std::move(p));
      }
    }
    std::vector<ByteView> views(pkts.begin(), pkts.end());
    std::vector<CoalescedGroup> groups;
    c.Coalesce(views, groups);
    EXPECT_EQ(Counts(groups), GetParam().counts[b]) << "batch " << b;
  }
}

// Segments 0..n-1 of a flow, from first.
std::vector<uint32_t> Run(uint32_t first, uint32_t n) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

constexpr uint32_t kCalm = TcpCoalescer::kInSequenceToJoin;

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpCoalescerOrderTest,
    testing::Values(
        OrderCase{"in_sequence_across_batches", {{Run(0, 4), {}}, {Run(4, 4), {}}}, {{4}, {4}}},
        // 4 and 5 arrive after 6 and 7: from the gap on, segments go one by one, also in
        // the next batch, though it is in sequence.
        OrderCase{"late_segments",
                  {{{0, 1, 2, 3, 6, 7, 4, 5}, {}}, {Run(8, 4), {}}},
                  {{4, 1, 1, 1, 1}, {1, 1, 1, 1}}},
        // A segment from before (a retransmission) is disorder as much as a gap is.
        OrderCase{
            "segment_from_before", {{{0, 1, 2, 3, 1}, {}}, {Run(4, 3), {}}}, {{4, 1}, {1, 1, 1}}},
        // kCalm segments in sequence make the flow joinable again, and no fewer.
        OrderCase{"joined_again_after_calm",
                  {{{0, 2, 1}, {}}, {Run(3, kCalm - 1), {}}, {Run(kCalm + 2, 3), {}}},
                  {{1, 1, 1}, std::vector<size_t>(kCalm - 1, 1), {3}}},
        // One flow's disorder leaves another flow joined.
        OrderCase{"other_flow_unaffected",
                  {{{0, 2, 1}, Run(0, 3)}, {Run(3, 2), Run(3, 2)}},
                  {{1, 1, 1, 3}, {1, 1, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpCoalesceTest, LimitsOnSegmentsAndSize) {
  std::vector<Bytes> pkts;
  uint32_t seq = 0;
  for (size_t i = 0; i < kMaxCoalescedSegments + 6; ++i) {
    pkts.push_back(Segment(false, seq, 100, static_cast<uint16_t>(i)));
    seq += 100;
  }
  EXPECT_EQ(Counts(Join(pkts)), (std::vector<size_t>{kMaxCoalescedSegments, 6}));
  // A joined IPv4 packet never exceeds 65535 bytes.
  pkts.clear();
  seq = 0;
  for (int i = 0; i < 50; ++i) {
    pkts.push_back(Segment(false, seq, 1400, static_cast<uint16_t>(i)));
    seq += 1400;
  }
  auto groups = Join(pkts);
  ASSERT_GE(groups.size(), 2u);
  for (const auto& g : groups) EXPECT_LE(g.total_len, 65535u);
  EXPECT_EQ(groups[0].count, (65535 - 52) / 1400);
}

TEST(TcpCoalesceTest, TruncatedAndRandomInputNeverCrashes) {
  std::vector<Bytes> pkts;
  uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245 + 12345;
    Bytes p = Segment((x >> 7) & 1, x, (x >> 9) % 80, static_cast<uint16_t>(i));
    p.resize((x >> 3) % (p.size() + 1));
    if (!p.empty() && (x & 1)) p[(x >> 11) % p.size()] ^= static_cast<uint8_t>(x >> 17);
    pkts.push_back(std::move(p));
  }
  auto groups = Join(pkts);
  size_t covered = 0;
  for (const auto& g : groups) {
    EXPECT_EQ(g.first, covered);
    covered += g.count;
  }
  EXPECT_EQ(covered, pkts.size());
}

}  // namespace
}  // namespace qv::wireguard
