#include "internal/dns/server.h"

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dns/test_messages.h"
#include "internal/dns/test_nodes.h"
#include "internal/dns/test_upstream.h"
#include "platform/net/udp.h"

namespace qv::dns {
namespace {

using testing::Count;
using testing::Flags;
using testing::Id;
using testing::MakeQuery;

constexpr std::string_view kSuffix = "mesh.test";
constexpr std::string_view kBox = "box.alice.mesh.test";
// How long a test listens for a datagram that must not come.
constexpr Duration kQuiet = 300ms;

using testing::FakeUpstream;
using Mode = FakeUpstream::Mode;
using testing::kPrompt;

ServerOptions Slots(size_t serve, size_t forward) {
  ServerOptions o;
  o.serve_slots = serve;
  o.forward_slots = forward;
  return o;
}

using testing::MakeNode;

// A server on 127.0.0.1 over a zone with box.alice (A and AAAA) and v4only.alice (A only),
// serving on a thread, upstream deadlines on a fake clock; and a client socket.
class ServerTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> upstreams, ServerOptions opts = {}) {
    serve_ctx_ = WithCancel(Background());
    zone_ = NewZone(kSuffix);
    std::vector<types::Node> peers = {MakeNode("box", "alice", {"100.64.0.5", "fd7a::5"}),
                                      MakeNode("v4only", "alice", {"100.64.0.6"})};
    zone_->Rebuild(MakeNode("self", "alice", {"100.64.0.1"}), peers);
    opts.clock = &clock_;
    auto s = NewServer(zone_, "127.0.0.1:0", std::move(upstreams), opts);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    serve_ = std::thread([this] { serve_err_ = server_->Serve(serve_ctx_.ctx); });
    auto c = net::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(c.ok());
    client_ = std::move(*c);
  }
  void TearDown() override { Stop(); }
  void Stop() {
    serve_ctx_.cancel();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  void Send(const Bytes& b) {
    ASSERT_TRUE(client_->WriteTo(Background(), b, server_->LocalAddr()).ok());
  }
  // The next datagram for the client, or an error when none comes within limit (real time).
  Result<Bytes> Receive(Duration limit = kPrompt) {
    auto ctx = WithTimeout(Background(), limit);
    Bytes buf(kMaxMessage);
    QV_ASSIGN_OR_RETURN(auto got, client_->ReadFrom(ctx.ctx, buf));
    buf.resize(got.n);
    return buf;
  }
  Result<Bytes> Ask(const Bytes& query) {
    Send(query);
    return Receive();
  }

  FakeClock clock_;
  std::shared_ptr<Zone> zone_;
  std::unique_ptr<Server> server_;
  CancelContext serve_ctx_ = WithCancel(Background());
  std::thread serve_;
  Error serve_err_;
  std::unique_ptr<net::UDPConn> client_;
};

TEST_F(ServerTest, ZoneAnswersHeaderByHeader) {
  FakeUpstream up(Mode::kAnswer);
  struct Case {
    std::string what;
    bool upstreams;
    std::string name;
    uint16_t type;
    uint16_t flags;  // of the query
    uint16_t want;   // flags of the reply
    uint16_t answers;
    std::string addr;  // the answer's address, when one
  };
  const uint16_t kAll = kFlagRD | kFlagAD | kFlagCD | kFlagTC | 0x0040 /* Z */;
  Start({});
  for (const Case& c : std::vector<Case>{
           {"A with upstreams", true, std::string(kBox), kTypeA, kFlagRD,
            kFlagQR | kFlagAA | kFlagRA, 1, "100.64.0.5"},
           {"AAAA without upstreams", false, std::string(kBox), kTypeAAAA, kFlagRD,
            kFlagQR | kFlagAA, 1, "fd7a::5"},
           {"query bits are not copied", true, std::string(kBox), kTypeA, kAll,
            kFlagQR | kFlagAA | kFlagRA, 1, "100.64.0.5"},
           {"opcode is 0 in the reply", false, std::string(kBox), kTypeA, 0x1000 /* opcode 2 */,
            kFlagQR | kFlagAA, 1, "100.64.0.5"},
           {"mixed case", true, "BoX.ALICE.Mesh.test", kTypeA, kFlagRD, kFlagQR | kFlagAA | kFlagRA,
            1, "100.64.0.5"},
           {"other family only: NOERROR", true, "v4only.alice.mesh.test", kTypeAAAA, kFlagRD,
            kFlagQR | kFlagAA | kFlagRA, 0, ""},
           {"MX: NOERROR", true, std::string(kBox), kTypeMX, kFlagRD, kFlagQR | kFlagAA | kFlagRA,
            0, ""},
           {"unknown under the suffix, not forwarded", true, "nobody.alice.mesh.test", kTypeA,
            kFlagRD, kFlagQR | kFlagAA | kFlagRA | kRcodeNXDomain, 0, ""},
           {"the suffix itself", true, "mesh.test", kTypeA, kFlagRD,
            kFlagQR | kFlagAA | kFlagRA | kRcodeNXDomain, 0, ""},
           {"escaped dot cannot reach a zone name", true, "box\\.alice.mesh.test", kTypeA, kFlagRD,
            kFlagQR | kFlagAA | kFlagRA | kRcodeNXDomain, 0, ""},
           {"outside the zone without upstreams", false, "example.org", kTypeA, kFlagRD,
            kFlagQR | kFlagAA | kRcodeNXDomain, 0, ""},
       }) {
    server_->SetUpstreams(c.upstreams ? std::vector<std::string>{up.addr()}
                                      : std::vector<std::string>{});
    // A name with a "\\." is one label holding a dot.
    const Bytes wire = c.name.find('\\') != std::string::npos
                           ? Bytes{9,   'b', 'o', 'x', '.', 'a', 'l', 'i', 'c', 'e', 4,
                                   'm', 'e', 's', 'h', 4,   't', 'e', 's', 't', 0}
                           : testing::WireName(c.name);
    const Bytes q = testing::MakeQueryWire(0x4242, wire, c.type, testing::WithFlags(c.flags));
    auto reply = server_->respond(q);
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error().message();
    auto m = ParseMessage(*reply);
    ASSERT_TRUE(m.ok()) << c.what;
    EXPECT_EQ(m->header.id, 0x4242) << c.what;
    EXPECT_EQ(m->header.flags, c.want) << c.what << std::hex << " got " << m->header.flags;
    EXPECT_EQ(m->header.ancount, c.answers) << c.what;
    EXPECT_EQ(m->header.nscount + m->header.arcount, 0) << c.what;
    // The question exactly as asked.
    auto asked = ParseMessage(q);
    EXPECT_EQ(m->question.wire_name, asked->question.wire_name) << c.what;
    EXPECT_EQ(m->question.type, c.type) << c.what;
    if (c.answers == 1) {
      // Name pointer, type, class IN, TTL 300, the address.
      const size_t at = 12 + asked->question.wire_name.size() + 4;
      ASSERT_GE(reply->size(), at + 12);
      ByteView rr(reply->data() + at, reply->size() - at);
      EXPECT_EQ(rr[0], 0xC0);
      EXPECT_EQ(rr[1], 12);
      EXPECT_EQ((rr[2] << 8) | rr[3], c.type);
      EXPECT_EQ((rr[4] << 8) | rr[5], kClassIN);
      EXPECT_EQ((rr[6] << 24) | (rr[7] << 16) | (rr[8] << 8) | rr[9], 300);
      const size_t len = (rr[10] << 8) | rr[11];
      ASSERT_EQ(rr.size(), 12 + len);
      EXPECT_EQ(net::IPAddr::FromSlice(rr.data() + 12, len).String(), c.addr) << c.what;
    }
  }
  EXPECT_EQ(up.queries(), 0u);  // every name above was answered from the zone
}

TEST_F(ServerTest, BadDatagramsGetNoReply) {
  Start({});
  Bytes ok = MakeQuery(1, std::string(kBox), kTypeA);
  Bytes response = MakeQuery(2, std::string(kBox), kTypeA, testing::WithFlags(kFlagQR));
  Bytes forward_ptr = MakeQuery(3, "", kTypeA);
  forward_ptr.resize(12);
  forward_ptr.insert(forward_ptr.end(), {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1});
  Bytes ext_label = MakeQuery(4, "", kTypeA);
  ext_label.resize(12);
  ext_label.insert(ext_label.end(), {0x41, 'a', 0, 0, 1, 0, 1});
  Bytes no_question = ok;
  no_question[0] = 0;
  no_question[1] = 5;
  no_question[5] = 0;
  Bytes cut_class(ok.begin(), ok.end() - 1);
  cut_class[1] = 6;
  // Two questions for zone names, each of which alone gets an answer.
  Bytes two_questions = ok;
  two_questions[1] = 7;
  two_questions[5] = 2;
  const Bytes box = testing::WireName(kBox);
  two_questions.insert(two_questions.end(), box.begin(), box.end());
  two_questions.insert(two_questions.end(), {0, 1, 0, 1});
  Bytes chained = testing::ChainedQuestions(10915);
  chained[1] = 8;
  for (const Bytes& bad : std::vector<Bytes>{Bytes(10, 0x07), response, forward_ptr, ext_label,
                                             no_question, cut_class, two_questions, chained}) {
    EXPECT_FALSE(server_->respond(bad).ok()) << Id(bad);
    Send(bad);
  }
  auto reply = Ask(ok);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(Id(*reply), 1);
  EXPECT_FALSE(Receive(kQuiet).ok()) << "a bad datagram was answered";
}

// A response is neither answered nor forwarded, so two servers that forward to each other
// cannot keep a stray one going between them.
TEST_F(ServerTest, ResponsesAreNeitherAnsweredNorForwarded) {
  FakeUpstream up(Mode::kAnswer);
  Start({up.addr()});
  for (std::string name : std::vector<std::string>{"example.org", std::string(kBox)}) {
    Send(MakeQuery(9, name, kTypeA, testing::WithFlags(kFlagQR | kFlagRA)));
  }
  EXPECT_FALSE(Receive(kQuiet).ok());
  EXPECT_EQ(up.queries(), 0u);
}

TEST_F(ServerTest, ForwardsAndSkipsWhatIsNotTheAnswer) {
  struct Case {
    std::string what;
    std::vector<Mode> upstreams;
    int answered_by;  // index of the upstream whose reply the client gets; -1: SERVFAIL
  };
  for (const Case& c : std::vector<Case>{
           {"right reply", {Mode::kAnswer}, 0},
           {"wrong ID, then the right reply", {Mode::kWrongIdFirst}, 0},
           {"only a wrong ID: next upstream", {Mode::kWrongIdOnly, Mode::kAnswer}, 1},
           {"only another question", {Mode::kOtherNameOnly, Mode::kAnswer}, 1},
           {"only another type", {Mode::kOtherTypeOnly, Mode::kAnswer}, 1},
           {"only the query echoed", {Mode::kNotResponseOnly, Mode::kAnswer}, 1},
           {"only garbage", {Mode::kGarbageOnly, Mode::kAnswer}, 1},
           {"silent, then one that answers", {Mode::kSilent, Mode::kAnswer}, 1},
           {"all silent", {Mode::kSilent, Mode::kSilent}, -1},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<FakeUpstream>> ups;
    std::vector<std::string> addrs;
    for (Mode m : c.upstreams) {
      ups.push_back(std::make_unique<FakeUpstream>(m));
      addrs.push_back(ups.back()->addr());
    }
    Stop();
    Start(addrs);
    Bytes q = MakeQuery(0x7777, "Example.ORG", kTypeA, testing::WithFlags(kFlagRD | kFlagCD));
    Send(q);
    const size_t last = c.answered_by < 0 ? ups.size() : static_cast<size_t>(c.answered_by);
    for (size_t i = 0; i < last; ++i) {
      ASSERT_TRUE(ups[i]->WaitQueries(1));
      // Nothing reaches the client, and the next upstream is not asked, before the deadline.
      EXPECT_FALSE(Receive(50ms).ok());
      if (i + 1 < ups.size()) {
        EXPECT_EQ(ups[i + 1]->queries(), 0u);
      }
      clock_.Advance(kUpstreamTimeout);
    }
    auto reply = Receive();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    if (c.answered_by < 0) {
      EXPECT_EQ(*reply, BuildServFail(q));
    } else {
      EXPECT_EQ(*reply, FakeUpstream::Reply(q));
      EXPECT_EQ(ups[last]->last_query(), q);
    }
    for (const auto& u : ups) EXPECT_EQ(u->queries(), 1u);
    EXPECT_FALSE(Receive(50ms).ok()) << "more than one reply";
  }
}

TEST_F(ServerTest, RepliesOverTheClientLimitAreTruncated) {
  FakeUpstream up(Mode::kLarge);
  Start({up.addr()});
  struct Case {
    std::optional<uint16_t> edns;
    bool truncated;
  };
  uint16_t id = 100;
  for (const Case& c : std::vector<Case>{{std::nullopt, true}, {1232, true}, {4096, false}}) {
    Bytes q = MakeQuery(++id, "big.example.org", kTypeA, testing::WithEdns(c.edns));
    auto reply = Ask(q);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    if (!c.truncated) {
      EXPECT_EQ(*reply, FakeUpstream::Reply(q, true));
      EXPECT_EQ(reply->size(), 3000u);
      continue;
    }
    Bytes full = FakeUpstream::Reply(q, true);
    auto m = ParseMessage(*reply);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->header.id, id);
    EXPECT_EQ(m->header.flags, Flags(full) | kFlagTC);
    EXPECT_EQ(Count(*reply, 0), 1);
    EXPECT_EQ(Count(*reply, 1) + Count(*reply, 2) + Count(*reply, 3), 0);
    EXPECT_EQ(m->question.name, "big.example.org.");
    EXPECT_EQ(reply->size(), 12 + m->question.wire_name.size() + 4);  // header and question
  }
}

// A query is read and forwarded whole, never cut at 512 bytes.
TEST_F(ServerTest, LongQueriesAreForwardedWhole) {
  FakeUpstream up(Mode::kAnswer);
  Start({up.addr()});
  for (size_t padding : {600, 1100, 8000}) {
    Bytes q = MakeQuery(static_cast<uint16_t>(padding), "example.org", kTypeA,
                        testing::WithEdns(1232, padding));
    ASSERT_GT(q.size(), 512u);
    auto reply = Ask(q);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(Id(*reply), padding);
    EXPECT_EQ(up.last_query(), q);
  }
  Bytes zone_q = MakeQuery(5, std::string(kBox), kTypeA, testing::WithEdns(1232, 900));
  auto reply = Ask(zone_q);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(Count(*reply, 1), 1);
}

TEST_F(ServerTest, FullForwardSlotsGiveServFailAtOnce) {
  FakeUpstream silent(Mode::kSilent);
  Start({silent.addr()}, Slots(4, 1));
  Bytes first = MakeQuery(1, "one.example.org", kTypeA);
  Bytes second = MakeQuery(2, "two.example.org", kTypeA);
  Send(first);
  ASSERT_TRUE(silent.WaitQueries(1));
  auto reply = Ask(second);  // no clock advance: this one must not wait for the slot
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, BuildServFail(second));
  EXPECT_EQ(silent.queries(), 1u);
  // A zone answer needs no forward slot.
  auto zone_reply = Ask(MakeQuery(3, std::string(kBox), kTypeA));
  ASSERT_TRUE(zone_reply.ok());
  EXPECT_EQ(Count(*zone_reply, 1), 1);
  clock_.Advance(kUpstreamTimeout);
  reply = Receive();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, BuildServFail(first));
}

TEST_F(ServerTest, FullServeSlotsDropQueriesUntilOneIsFree) {
  FakeUpstream silent(Mode::kSilent);
  Start({silent.addr()}, Slots(1, 1));
  Bytes forwarded = MakeQuery(1, "slow.example.org", kTypeA);
  Send(forwarded);
  ASSERT_TRUE(silent.WaitQueries(1));
  Send(MakeQuery(2, std::string(kBox), kTypeA));  // the only slot is taken: dropped
  EXPECT_FALSE(Receive(kQuiet).ok());
  clock_.Advance(kUpstreamTimeout);
  auto reply = Receive();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, BuildServFail(forwarded));
  // The slot is given back just after that reply was sent; a query answered from then on
  // shows it free. The dropped query is gone for good: no reply ever carries its ID.
  uint16_t id = 3;
  for (; id < 100; ++id) {
    Send(MakeQuery(id, std::string(kBox), kTypeA));
    reply = Receive(100ms);
    if (reply.ok()) break;
  }
  ASSERT_TRUE(reply.ok()) << "no query was answered after the slot came free";
  do {
    EXPECT_GE(Id(*reply), 3);
    reply = Receive(kQuiet);
  } while (reply.ok());
}

TEST_F(ServerTest, CloseCancelsForwardsInFlight) {
  FakeUpstream silent(Mode::kSilent);
  Start({silent.addr()});
  for (uint16_t id = 1; id <= 3; ++id) Send(MakeQuery(id, "slow.example.org", kTypeA));
  ASSERT_TRUE(silent.WaitQueries(3));
  // The fake clock never moves: only the cancellation can end the forwards.
  auto done = std::async(std::launch::async, [this] {
    EXPECT_TRUE(server_->Close().ok());
    serve_.join();
    server_.reset();
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  done.get();
  EXPECT_TRUE(serve_err_.IsClosed()) << serve_err_.message();
}

TEST_F(ServerTest, ServeEndsWithTheContext) {
  Start({});
  serve_ctx_.cancel();
  serve_.join();
  EXPECT_TRUE(serve_err_.IsCanceled()) << serve_err_.message();
  // The watcher closed the socket: nothing answers any more.
  Send(MakeQuery(1, std::string(kBox), kTypeA));
  EXPECT_FALSE(Receive(kQuiet).ok());
}

TEST_F(ServerTest, UpstreamsSwitch) {
  FakeUpstream up(Mode::kAnswer);
  Start({});
  Bytes q = MakeQuery(11, "example.org", kTypeA);
  EXPECT_TRUE(server_->currentUpstreams().empty());
  auto reply = Ask(q);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(Flags(*reply), kFlagQR | kFlagAA | kRcodeNXDomain);

  std::vector<std::string> list = {up.addr()};
  server_->SetUpstreams(list);
  list.push_back("changed after the call");
  EXPECT_EQ(server_->currentUpstreams(), std::vector<std::string>{up.addr()});
  reply = Ask(q);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, FakeUpstream::Reply(q));

  server_->SetUpstreams({});
  reply = Ask(q);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(Flags(*reply), kFlagQR | kFlagAA | kRcodeNXDomain);
  EXPECT_EQ(up.queries(), 1u);
}

// Damaged queries: whatever gets a reply gets one that answers it, with NOERROR or NXDOMAIN.
TEST_F(ServerTest, DamagedQueriesGetNoneOrAProperReply) {
  Start({});
  const std::vector<Bytes> seeds = {
      MakeQuery(1, std::string(kBox), kTypeA),
      MakeQuery(2, std::string(kBox), kTypeAAAA, testing::WithEdns(1232, 20)),
      MakeQuery(3, "example.org", kTypeMX),
  };
  std::mt19937 rng(110);
  size_t replies = 0;
  for (const Bytes& seed : seeds) {
    for (int round = 0; round < 5000; ++round) {
      Bytes q = seed;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) {
        q[rng() % q.size()] = static_cast<uint8_t>(rng());
      }
      if (rng() % 4 == 0) q.resize(rng() % (q.size() + 1));
      auto reply = server_->respond(q);
      if (!reply.ok()) continue;
      ++replies;
      auto query = ParseMessage(q);
      auto m = ParseMessage(*reply);
      ASSERT_TRUE(query.ok() && m.ok());
      EXPECT_FALSE(query->header.response());
      EXPECT_TRUE(Answers(*m, *query));
      EXPECT_TRUE(m->header.rcode() == kRcodeNoError || m->header.rcode() == kRcodeNXDomain);
      EXPECT_LE(reply->size(), kMinUDPLimit);
    }
  }
  EXPECT_GT(replies, 1000u);
}

TEST(NewServer, PassesBindErrorsUp) {
  auto zone = NewZone(kSuffix);
  auto first = NewServer(zone, "127.0.0.1:0", {});
  ASSERT_TRUE(first.ok());
  auto again = NewServer(zone, (*first)->LocalAddr().String(), {});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().IsErrno(EADDRINUSE)) << again.error().message();
  EXPECT_FALSE(NewServer(zone, "127.0.0.1", {}).ok());  // no port
}

}  // namespace
}  // namespace qv::dns
