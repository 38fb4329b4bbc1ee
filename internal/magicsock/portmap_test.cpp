#include "internal/magicsock/portmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/magicsock/natpmp.h"
#include "internal/magicsock/pcp.h"
#include "internal/magicsock/portmap_testing.h"
#include "internal/magicsock/upnp.h"
#include "platform/base/encoding.h"
#include "platform/proc/runner.h"

namespace qv::magicsock {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

// 41641 is 0xa2a9, which shows up twice as a2a9 in the request hex below; 7200 is 0x1c20.
constexpr uint16_t kPort = 41641;
const net::IPAddr kLoop = net::IPAddr::MustParse("127.0.0.1");

std::string Hex(ByteView b) { return HexEncode(b); }

// Elapsed steady_clock time since t, truncated to whole milliseconds, for the timing assertions.
milliseconds Since(steady_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t);
}

// A UDP port on loopback that nothing listens on: sends to it are refused at once.
uint16_t ClosedPort() {
  // Port 0 lets the system pick a free port. The number is read before the socket closes, so the
  // returned port has no listener.
  auto c = net::ListenUDP("127.0.0.1:0");
  uint16_t port = (*c)->LocalAddr().Port();
  (void)(*c)->Close();
  return port;
}

TEST(PCPCodecTest, MapRequestIsByteExact) {
  // A fixed nonce makes the request deterministic, so the whole 60-byte encoding can be compared
  // as one hex string.
  PCPNonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto v4 = encodePCPMapRequest(nonce, net::IPAddr::MustParse("192.168.1.23"), kPort, 7200);
  EXPECT_EQ(Hex(v4),
            "02010000"                          // version 2, request MAP, reserved
            "00001c20"                          // lifetime 7200
            "00000000000000000000ffffc0a80117"  // client ::ffff:192.168.1.23
            "0102030405060708090a0b0c"          // nonce
            "11000000"                          // UDP, reserved
            "a2a9a2a9"                          // internal and suggested external port
            "00000000000000000000000000000000");
  // An IPv6 client address is written as it is, with no mapping; the two slices cover lifetime 60
  // (0x3c) with the address, then port 1 written twice.
  auto v6 = encodePCPMapRequest(nonce, net::IPAddr::MustParse("2001:db8::7"), 1, 60);
  EXPECT_EQ(Hex(ByteView(v6).subspan(4, 20)), "0000003c20010db8000000000000000000000007");
  EXPECT_EQ(Hex(ByteView(v6).subspan(40, 4)), "00010001");
}

TEST(PCPCodecTest, AddressForm) {
  struct Case {
    net::IPAddr in;
    const char* hex;
  } cases[] = {
      {net::IPAddr::MustParse("10.1.2.3"), "00000000000000000000ffff0a010203"},
      {net::IPAddr::MustParse("2001:db8::1"), "20010db8000000000000000000000001"},
      {net::IPAddr(), "00000000000000000000000000000000"},
  };
  // IPv4 is encoded in the ::ffff: mapped form, and the zero IPAddr becomes sixteen zero bytes.
  for (const auto& c : cases) EXPECT_EQ(Hex(putPCPAddress(c.in)), c.hex) << c.in.String();

  struct Back {
    const char* hex;
    const char* want;  // "" for the zero value
  } back[] = {
      {"00000000000000000000ffff0a010203", "10.1.2.3"},
      {"20010db8000000000000000000000001", "2001:db8::1"},
      {"00000000000000000000000000000000", ""},  // ::
      {"00000000000000000000ffff00000000", ""},  // ::ffff:0.0.0.0
      {"00000000000000000000ffff0a0102", ""},    // 15 bytes
      {"00000000000000000000ffff0a01020304", ""},
  };
  for (const auto& b : back) {
    auto bytes = HexDecode(b.hex);
    ASSERT_TRUE(bytes.ok());
    net::IPAddr got = parsePCPAddress(*bytes);
    EXPECT_EQ(got.IsValid() ? got.String() : "", b.want) << b.hex;
  }
}

TEST(NATPMPCodecTest, RequestsAreByteExact) {
  EXPECT_EQ(Hex(encodeNATPMPAddressRequest()), "0000");
  EXPECT_EQ(Hex(encodeNATPMPMapRequest(kPort, 7200)), "00010000a2a9a2a900001c20");
}

// One table of replies as the gateway may send them, through the codec of each protocol.
TEST(PortMapRepliesTest, EachReplyGivesItsMappingOrError) {
  // PCPGrant copies request bytes 24..36 into the reply, so this nonce is what the decoder
  // expects, and editing any byte in that range breaks the match.
  const PCPNonce nonce = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1};
  const net::IPAddr gw = net::IPAddr::MustParse("192.168.1.1");
  auto req = encodePCPMapRequest(nonce, net::IPAddr::MustParse("192.168.1.23"), kPort, 7200);
  const Bytes good = PCPGrant(req, net::AddrPort::MustParse("198.51.100.7:50000"), 3600);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    Error want;  // ok: a mapping
  } cases[] = {
      {"granted", [](Bytes&) {}, Error()},
      {"result 2 (not authorised)", [](Bytes& b) { b[3] = 2; }, ErrPCPRejected()},
      {"wrong nonce", [](Bytes& b) { b[30] ^= 1; }, ErrPCPRejected()},
      {"protocol 6", [](Bytes& b) { b[36] = 6; }, ErrPCPRejected()},
      {"version 1", [](Bytes& b) { b[0] = 1; }, ErrPCPRejected()},
      {"request opcode", [](Bytes& b) { b[1] = 0x01; }, ErrPCPRejected()},
      {"zero address", [](Bytes& b) { std::fill(b.begin() + 44, b.end(), 0); },
       ErrPCPInvalidEndpoint()},
      {"4in6 0.0.0.0", [](Bytes& b) { std::fill(b.begin() + 56, b.end(), 0); },
       ErrPCPInvalidEndpoint()},
      {"zero port", [](Bytes& b) { b[42] = b[43] = 0; }, ErrPCPInvalidEndpoint()},
      {"59 bytes", [](Bytes& b) { b.pop_back(); }, ErrShortResponse()},
      {"trailing bytes ignored", [](Bytes& b) { b.resize(128, 0xee); }, Error()},
  };
  // Each case edits a fresh copy of good, so edits never pile up.
  for (const auto& c : cases) {
    Bytes b = good;
    c.edit(b);
    auto m = decodePCPMapResponse(b, nonce, gw, kPort);
    if (c.want.ok()) {
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      EXPECT_EQ(*m, (PortMapping{net::AddrPort::MustParse("198.51.100.7:50000"), gw, kPort, "pcp",
                                 std::chrono::seconds(3600)}))
          << c.name;
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_TRUE(m.error().Is(c.want)) << c.name << ": " << m.error().message();
    }
  }
  // A 4in6 external address is reported in its IPv4 form; IPv6 as it is.
  Bytes v6 = PCPGrant(req, net::AddrPort::MustParse("[2001:db8::9]:40000"));
  // PCPGrant's default lifetime of 7200 applies here; only the external endpoint's text is
  // checked.
  EXPECT_EQ(decodePCPMapResponse(v6, nonce, gw, kPort)->External.String(), "[2001:db8::9]:40000");

  const net::IPAddr pub = net::IPAddr::MustParse("198.51.100.7");
  // NAT-PMP address replies are refused when the result is nonzero (3 here) or when the opcode is
  // 0x81, the map reply's code, in place of 0x80.
  EXPECT_EQ(*decodeNATPMPAddressResponse(NATPMPAddressReply(pub)), pub);
  EXPECT_TRUE(decodeNATPMPAddressResponse(NATPMPAddressReply(pub, 3))
                  .error()
                  .Is(ErrNATPMPAddressRejected()));
  Bytes wrong_op = NATPMPAddressReply(pub);
  wrong_op[1] = 0x81;
  EXPECT_TRUE(decodeNATPMPAddressResponse(wrong_op).error().Is(ErrNATPMPAddressRejected()));

  auto mreq = encodeNATPMPMapRequest(kPort, 7200);
  // The granted port and lifetime come from the reply, 50001 and 600, not from the request's 41641
  // and 7200.
  auto grant = decodeNATPMPMapResponse(NATPMPMapReply(mreq, 50001, 600), kPort);
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(grant->external_port, 50001);
  EXPECT_EQ(grant->lifetime_seconds, 600u);
  // NATPMPMapReply echoes the request's port from bytes 4..6. A reply built for kPort + 1
  // therefore fails the match against kPort.
  auto other = encodeNATPMPMapRequest(kPort + 1, 7200);
  EXPECT_TRUE(decodeNATPMPMapResponse(NATPMPMapReply(other, 50001), kPort)
                  .error()
                  .Is(ErrNATPMPMapRejected()));
  Bytes failed = NATPMPMapReply(mreq, 50001);
  // A nonzero result code refuses an otherwise matching grant.
  failed[3] = 2;
  EXPECT_TRUE(decodeNATPMPMapResponse(failed, kPort).error().Is(ErrNATPMPMapRejected()));
}

// Per these cases, the read deadline is start + 750 ms × (attempt + 1), or the context deadline
// when that comes earlier. For example, attempt 2 gives 2250 ms but 2249 ms when the context ends
// then. A deadline already 5 ms past is returned unchanged, not clamped.
TEST(PortMapScheduleTest, DeadlinesOnPlainValues) {
  // t0 lies 1000 hours after the zero Time, so t0 - 5 ms is still a valid later time.
  const Time t0 = Time() + std::chrono::hours(1000);
  struct Case {
    int attempt;
    std::optional<Duration> ctx_left;  // from t0
    Duration want;                     // from t0
  } cases[] = {
      {0, std::nullopt, milliseconds(750)},
      {1, std::nullopt, milliseconds(1500)},
      {2, std::nullopt, milliseconds(2250)},
      {0, std::chrono::seconds(6), milliseconds(750)},
      {0, milliseconds(400), milliseconds(400)},
      // Under a 1 s budget begun 750 ms earlier, the second wait ends with the budget.
      {1, milliseconds(250), milliseconds(250)},
      {2, milliseconds(2250), milliseconds(2250)},
      {2, milliseconds(2249), milliseconds(2249)},
      {0, milliseconds(-5), milliseconds(-5)},
  };
  for (const auto& c : cases) {
    std::optional<Time> dl;
    // With no ctx_left, the context has no deadline and nullopt is passed.
    if (c.ctx_left) dl = t0 + *c.ctx_left;
    EXPECT_EQ(portMapReadDeadline(c.attempt, t0, dl), t0 + c.want)
        << "attempt " << c.attempt << " left "
        << (c.ctx_left ? std::chrono::duration_cast<milliseconds>(*c.ctx_left).count() : -1);
  }
}

// boundedAttempt returns a child context whose deadline is the earlier of now + limit and the
// caller's deadline. Without a caller deadline, the limit alone applies.
TEST(PortMapScheduleTest, BoundedAttemptKeepsAnEarlierCallerDeadline) {
  FakeClock clock;
  Context base = Background(clock);
  {
    auto a = boundedAttempt(base, std::chrono::seconds(1));
    EXPECT_EQ(a.ctx.Deadline(), clock.Now() + std::chrono::seconds(1));
  }
  auto outer = WithTimeout(base, milliseconds(300));
  {
    auto a = boundedAttempt(outer.ctx, std::chrono::seconds(1));
    EXPECT_EQ(a.ctx.Deadline(), clock.Now() + milliseconds(300));
    clock.Advance(milliseconds(300));
    EXPECT_TRUE(a.ctx.Done());
  }
  auto later = WithTimeout(base, std::chrono::seconds(6));
  auto a = boundedAttempt(later.ctx, std::chrono::seconds(1));
  // At 999 ms the attempt is still live. One more millisecond reaches its 1 s limit, while the 6 s
  // caller context stays open, so an attempt's expiry does not end its parent.
  clock.Advance(milliseconds(999));
  EXPECT_FALSE(a.ctx.Done());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(a.ctx.Done());
  EXPECT_FALSE(later.ctx.Done());
}

TEST(PortMapExchangeTest, SilentGatewayGetsTwoSendsInTheOneSecondBudget) {
  // Returning nullopt means the gateway never replies, so every read runs to its deadline.
  FakeGateway gw([](ByteView) { return std::nullopt; });
  auto start = steady_clock::now();
  auto budget = boundedAttempt(Background(), std::chrono::seconds(1));
  auto m = mapPCPAt(budget.ctx, kLoop, gw.Port(), kLoop, kPort, 7200);
  auto took = Since(start);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().IsDeadline()) << m.error().message();
  EXPECT_THAT(m.error().message(), HasSubstr("magicsock: PCP MAP: "));
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(1300));
  auto seen = gw.seen();
  // The first read ends at 750 ms and the request is sent again. The second read's 1500 ms
  // deadline is capped at the 1000 ms budget, so exactly two sends arrive about 750 ms apart.
  ASSERT_EQ(seen.size(), 2u);
  auto gap = std::chrono::duration_cast<milliseconds>(seen[1].at - seen[0].at);
  EXPECT_GE(gap, milliseconds(740));
  EXPECT_LT(gap, milliseconds(900));
  // Each send is the same request: one nonce per exchange.
  EXPECT_EQ(seen[0].request, seen[1].request);
}

TEST(PortMapExchangeTest, ClosedPortEndsAtOnce) {
  auto start = steady_clock::now();
  // Nothing listens on the closed port, so the exchange fails with ECONNREFUSED long before the
  // first 750 ms read deadline.
  auto m = mapPCPAt(Background(), kLoop, ClosedPort(), kLoop, kPort, 7200);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().IsErrno(ECONNREFUSED)) << m.error().message();
  EXPECT_LT(Since(start), milliseconds(300));
}

TEST(PortMapExchangeTest, ShortReplyFailsWithoutResending) {
  // A 59-byte reply is one byte short of the 60 that PCPGrant builds. It ends the exchange as an
  // error and is not treated as a lost reply, so only one request is seen.
  FakeGateway gw([](ByteView) { return Bytes(59, 0); });
  auto m = mapPCPAt(Background(), kLoop, gw.Port(), kLoop, kPort, 7200);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "magicsock: PCP MAP: short response");
  EXPECT_TRUE(m.error().Is(ErrShortResponse()));
  EXPECT_EQ(gw.seen().size(), 1u);
}

TEST(PortMapExchangeTest, EachRequestHasAFreshNonce) {
  FakeGateway gw([](ByteView req) { return PCPGrant(req, net::AddrPort::MustParse("1.2.3.4:9")); });
  auto a = mapPCPAt(Background(), kLoop, gw.Port(), kLoop, kPort, 7200);
  auto b = mapPCPAt(Background(), kLoop, gw.Port(), kLoop, kPort, 7200);
  ASSERT_TRUE(a.ok() && b.ok());
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Bytes 24..36 of each request hold the nonce, as PCPGrant's copy shows; two separate calls must
  // differ there.
  EXPECT_NE(Bytes(seen[0].request.begin() + 24, seen[0].request.begin() + 36),
            Bytes(seen[1].request.begin() + 24, seen[1].request.begin() + 36));
}

TEST(NATPMPTest, ExchangesOnLoopback) {
  const net::IPAddr pub = net::IPAddr::MustParse("198.51.100.7");
  {
    // NATPMPOnly grants port + 10, so External is 41651. InternalPort stays 41641, and Gateway is
    // the loopback address the requests went to.
    FakeGateway gw(NATPMPOnly(pub, 10));
    auto m = mapNATPMPAt(Background(), kLoop, gw.Port(), kPort, 7200);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, (PortMapping{net::AddrPort(pub, kPort + 10), kLoop, kPort, "nat-pmp",
                               std::chrono::seconds(7200)}));
  }
  {
    // An unspecified public address gives the invalid-endpoint error, even though the map itself
    // would be granted.
    FakeGateway gw(NATPMPOnly(net::IPAddr::IPv4Unspecified()));
    auto m = mapNATPMPAt(Background(), kLoop, gw.Port(), kPort, 7200);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(ErrNATPMPInvalidEndpoint())) << m.error().message();
  }
  {
    // Two-byte requests are the address query. Any other request gets a grant built for kPort + 1,
    // which the exchange must reject as mismatched.
    FakeGateway gw([](ByteView req) -> std::optional<Bytes> {
      if (req.size() == 2) return NATPMPAddressReply(net::IPAddr::MustParse("1.2.3.4"));
      return NATPMPMapReply(encodeNATPMPMapRequest(kPort + 1, 7200), 5000);
    });
    auto m = mapNATPMPAt(Background(), kLoop, gw.Port(), kPort, 7200);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "magicsock: NAT-PMP UDP mapping rejected or mismatched");
  }
  {
    // Every reply is 11 bytes. The error names the public-address step, so that step runs before
    // the map request.
    FakeGateway gw([](ByteView) { return Bytes(11, 0); });
    auto m = mapNATPMPAt(Background(), kLoop, gw.Port(), kPort, 7200);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "magicsock: NAT-PMP public address: short response");
  }
}

// Output in the route tool's layout: the gateway line sits among other fields, followed by a
// statistics table.
const char* kMacRouteGetDefault =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";

TEST(DefaultGatewayTest, ReadsTheRouteTool) {
  const std::vector<std::string> argv = {"/sbin/route", "-n", "get", "default"};
  struct Case {
    const char* name;
    proc::FakeRunner::Reply reply;
    const char* want;  // gateway text, or the error text
  } cases[] = {
      {"macOS sample", {.output = kMacRouteGetDefault}, "192.168.1.1"},
      {"link reference",
       {.output = "destination: default\n    gateway: link#14\n  interface: utun3\n"},
       "magicsock: default gateway not found"},
      {"three fields",
       {.output = "gateway: 10.0.0.1 extra\n"},
       "magicsock: default gateway not found"},
      {"unspecified, then a real one",
       {.output = "gateway: 0.0.0.0\ngateway: 10.0.0.1\n"},
       "10.0.0.1"},
      {"unspecified IPv6 only",
       {.output = "gateway: ::\n"},
       "magicsock: default gateway not found"},
      {"zoned link-local", {.output = "    gateway: fe80::1%en0\n"}, "fe80::1%en0"},
      {"4in6", {.output = "gateway: ::ffff:10.0.0.1\r\n"}, "10.0.0.1"},
      {"no gateway line",
       {.output = "route: writing to routing socket: not in table\n"},
       "magicsock: default gateway not found"},
      {"tool fails",
       {.exit_code = 1, .output = "route: writing to routing socket: not in table\n"},
       "magicsock: read default gateway: /sbin/route -n get default: exit status 1: route: "
       "writing to routing socket: not in table"},
  };
  // The cases fix the parse rules. A gateway: line needs exactly one value after the key. Link
  // references and unspecified addresses are skipped, and later lines are still read. A zone
  // suffix is kept, a 4in6 address comes back as IPv4, and a trailing \r is dropped. A nonzero
  // exit is reported with the argv, the exit status and the tool's output.
  for (const auto& c : cases) {
    proc::FakeRunner runner;
    runner.Script(argv, c.reply);
    auto gw = defaultGateway(Background(), runner);
    EXPECT_EQ(gw.ok() ? gw->String() : gw.error().message(), c.want) << c.name;
    // Each lookup runs the route tool exactly once, with the same argv.
    EXPECT_EQ(runner.argvs(), std::vector<std::vector<std::string>>{argv}) << c.name;
  }
}

TEST(DefaultGatewayTest, LocalAddressTowardsTheGateway) {
  auto a = localAddressForGateway(kLoop);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, kLoop);
  auto mapped = localAddressForGateway(net::IPAddr::MustParse("::ffff:127.0.0.1"));
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_EQ(*mapped, kLoop);
}

// MapUDPPort on loopback: the route tool names 127.0.0.1 (or ::1), the gateway's port and the
// SSDP target are the fakes'.
struct Loopback {
  proc::FakeRunner runner;
  // PortMapOptions keeps a pointer to runner, so the options are usable only while this Loopback
  // lives.
  PortMapOptions Options(uint16_t gateway_port, net::AddrPort ssdp) {
    return PortMapOptions{.runner = &runner, .gateway_port = gateway_port, .ssdp_target = ssdp};
  }
  explicit Loopback(const char* gateway = "127.0.0.1") {
    // The gateway text is inserted verbatim, so values like "link#4" or "::1" reach the parser
    // unchanged.
    runner.Script({"/sbin/route", "-n", "get", "default"},
                  {.output = StrCat("   route to: default\n    gateway: ", gateway, "\n")});
  }
};

Bytes PCPResult(ByteView req, uint8_t code) {
  // Starts from a valid grant and overwrites only the result byte, so any nonzero code makes a
  // well-formed refusal.
  Bytes b = PCPGrant(req, net::AddrPort::MustParse("1.2.3.4:9"));
  b[3] = code;
  return b;
}

TEST(MapUDPPortTest, TriesPCPThenNATPMPThenUPnP) {
  const net::IPAddr pub = net::IPAddr::MustParse("198.51.100.7");
  FakeIGD igd;
  igd.Serve("/rootDesc.xml", {200, IGDDescription()});
  igd.Control("/ctl/IPConn", pub.String());
  SSDPResponder ssdp({SSDPReply(igd.Base() + "/rootDesc.xml")});

  // A PCP grant ends after one request. A PCP refusal falls straight to NAT-PMP, which sends an
  // address request and a map request. A lost PCP request is sent twice over the 1 s budget before
  // NAT-PMP starts, so that case takes at least 1000 ms.
  struct Case {
    const char* name;
    FakeGateway::Answer answer;  // unset: nothing listens on the gateway's port
    const char* protocol;
    size_t pcp_sent, natpmp_sent;
    bool searched;
    milliseconds at_least, below;
  } cases[] = {
      {"PCP grants",
       [&](ByteView r) -> std::optional<Bytes> {
         // Byte 0 tells the protocols apart: 2 is PCP, and any other value goes to the NAT-PMP
         // handler.
         if (r[0] == 2) return PCPGrant(r, net::AddrPort(pub, 50000));
         return NATPMPOnly(pub)(r);
       },
       "pcp", 1, 0, false, milliseconds(0), milliseconds(500)},
      {"PCP not authorised",
       [&](ByteView r) -> std::optional<Bytes> {
         if (r[0] == 2) return PCPResult(r, 2);
         return NATPMPOnly(pub)(r);
       },
       "nat-pmp", 1, 2, false, milliseconds(0), milliseconds(500)},
      {"PCP lost", NATPMPOnly(pub), "nat-pmp", 2, 2, false, milliseconds(1000), milliseconds(1400)},
      {"both refused", nullptr, "upnp", 0, 0, true, milliseconds(1500), milliseconds(2500)},
      {"both silent", [](ByteView) { return std::nullopt; }, "upnp", 2, 2, true, milliseconds(3500),
       milliseconds(4500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lo;
    std::unique_ptr<FakeGateway> gw;
    // With no answer, the gateway port is a closed one, so PCP and NAT-PMP are both refused at
    // once and nothing is counted. The SSDP reply then leads to the FakeIGD.
    uint16_t port = ClosedPort();
    if (c.answer) {
      gw = std::make_unique<FakeGateway>(c.answer);
      port = gw->Port();
    }
    // ssdp is shared by all cases, so this case's searches are counted as a difference.
    size_t searches = ssdp.searches().size();
    auto start = steady_clock::now();
    auto ctx = WithTimeout(Background(), std::chrono::seconds(6));
    auto m = MapUDPPort(ctx.ctx, kPort, lo.Options(port, ssdp.Addr()));
    auto took = Since(start);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->Protocol, c.protocol);
    EXPECT_EQ(m->Gateway, kLoop);
    EXPECT_EQ(m->InternalPort, kPort);
    // All three paths report the same address: the PCP grant, NATPMPOnly and the control URL's
    // GetExternalIPAddress all return pub.
    EXPECT_EQ(m->External.Addr(), pub);
    if (gw) {
      EXPECT_EQ(gw->Count(2), c.pcp_sent);
      EXPECT_EQ(gw->Count(0), c.natpmp_sent);
    }
    EXPECT_EQ(ssdp.searches().size() - searches, c.searched ? 1u : 0u);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST(MapUDPPortTest, IPv6GatewaySkipsNATPMPAndUPnPSendsNothing) {
  auto probe = net::ListenUDP("[::1]:0");
  if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << probe.error().message();
  (void)(*probe)->Close();
  Loopback lo("::1");
  // Refusing PCP at once lets the test see what follows without waiting for timeouts. With an IPv6
  // gateway, no NAT-PMP request and no SSDP search follow.
  FakeGateway gw([](ByteView r) { return PCPResult(r, 2); }, "[::1]:0");
  SSDPResponder ssdp({});
  auto start = steady_clock::now();
  auto m = MapUDPPort(Background(), kPort, lo.Options(gw.Port(), ssdp.Addr()));
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(ErrNoPortMapping())) << m.error().message();
  EXPECT_EQ(gw.Count(2), 1u);
  EXPECT_EQ(gw.Count(0), 0u);
  EXPECT_TRUE(ssdp.searches().empty());
  EXPECT_LT(Since(start), milliseconds(500));
  // The UPnP step itself says why, without sending.
  auto u = mapUPnP(Background(), net::IPAddr::MustParse("::1"), kPort, std::chrono::hours(2),
                   UPnPScope{.gateway = net::IPAddr::MustParse("::1"), .ssdp_target = ssdp.Addr()});
  // mapUPnP with an IPv6 gateway fails with ErrUPnPNeedsIPv4 and makes no search.
  EXPECT_TRUE(u.error().Is(ErrUPnPNeedsIPv4()));
  EXPECT_TRUE(ssdp.searches().empty());
}

TEST(MapUDPPortTest, FailuresBeforeAnyProtocol) {
  // Should anything be sent after all, it goes to closed loopback ports.
  const net::AddrPort nowhere(kLoop, ClosedPort());
  {
    Loopback lo;
    // Port 0 is refused before the route tool runs at all.
    auto m = MapUDPPort(Background(), 0, lo.Options(nowhere.Port(), nowhere));
    EXPECT_EQ(m.error().message(), "magicsock: port mapping requires a stable internal port");
    EXPECT_TRUE(lo.runner.calls().empty());
  }
  {
    // link#4 is not an address, so no gateway is found.
    Loopback lo("link#4");
    auto m = MapUDPPort(Background(), kPort, lo.Options(nowhere.Port(), nowhere));
    EXPECT_TRUE(m.error().Is(ErrNoDefaultGateway()));
  }
  {
    proc::FakeRunner runner;
    // The runner fails for any argv, and its error is wrapped with the read default gateway
    // prefix.
    runner.ScriptIf([](const auto&) { return true; }, {.error = Error::New("no such tool")});
    auto m =
        MapUDPPort(Background(), kPort,
                   {.runner = &runner, .gateway_port = nowhere.Port(), .ssdp_target = nowhere});
    EXPECT_EQ(m.error().message(), "magicsock: read default gateway: no such tool");
  }
  // Without a runner the call must still return an error.
  EXPECT_FALSE(
      MapUDPPort(Background(), kPort,
                 {.runner = nullptr, .gateway_port = nowhere.Port(), .ssdp_target = nowhere})
          .ok());
}

TEST(MapUDPPortTest, NothingAnswersGivesTheSummaryError) {
  Loopback lo;
  // FakeIGD answers unregistered paths with 404. The description fetch is therefore the only HTTP
  // request, no control URL is reached, and the summary error names all three protocols.
  FakeIGD igd;  // serves no description
  SSDPResponder ssdp({SSDPReply(igd.Base() + "/rootDesc.xml")});
  auto m = MapUDPPort(Background(), kPort, lo.Options(ClosedPort(), ssdp.Addr()));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "magicsock: gateway supports none of PCP, NAT-PMP, or UPnP IGD UDP mapping");
  EXPECT_EQ(igd.paths(), std::vector<std::string>{"GET /rootDesc.xml"});
}

}  // namespace
}  // namespace qv::magicsock
