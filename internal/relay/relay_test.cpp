/*
 * Tests the relay wire format and the client's admission handshake. Frame, keyed-payload, proof,
 * descriptor and deadline helpers are checked against in-memory buffers and fixed values.
 * DialWithAdmission is then run against two kinds of relay: a ScriptedRelay, which runs one script
 * on a background thread and then reports whether the client closed its end, and the RelayServer
 * fixture, whose SetFault injects drops, stalls, closes, bad challenges and oversize frames.
 * Fixture tests dial, wait for WaitAdmitted, and only then send. Received collects handler calls
 * under a mutex so the test thread can wait for a count. The server's counters are polled because
 * the server updates them on its own threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "internal/relay/admission.h"
#include "internal/relay/client.h"
#include "internal/relay/descriptor.h"
#include "internal/relay/frames.h"
#include "internal/transport/obfs.h"
#include "internal/types/test_key.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/net/tcp.h"
#include "test/fixtures/relay_server.h"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;
using fixtures::RelayFault;
using fixtures::RelayServer;
using types::testing::KeyFromHex;

// Each call returns a fresh random private key, so every node and relay in a case has its own
// identity. A failed generation is reported through EXPECT_TRUE.
types::Key NewKey() {
  auto k = types::GenerateKey();
  EXPECT_TRUE(k.ok());
  return *k;
}

// A connection over byte buffers: records every Write call and serves Reads from input.
class BufferConn : public net::Conn {
 public:
  // The input is copied into a deque so that Read can drop consumed bytes from the front.
  explicit BufferConn(Bytes input = {}) : input_(input.begin(), input.end()) {}
  // Serves at most buf.size() bytes per call and returns Eof only once the input is used up. A
  // header cut short, such as three bytes, therefore reaches readFrame as a short read followed by
  // Eof, which the cases expect as "unexpected EOF". An empty input yields plain "EOF".
  Result<size_t> Read(const Context&, MutableByteView buf) override {
    if (input_.empty()) return Error::Eof();
    size_t n = std::min(buf.size(), input_.size());
    std::copy_n(input_.begin(), n, buf.begin());
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(n));
    return n;
  }
  // Every call is recorded as its own entry, so tests can count writes and see where the header
  // ends and the payload begins.
  Error Write(const Context&, ByteView data) override {
    writes.emplace_back(data.begin(), data.end());
    return Error();
  }
  // Closing and deadlines succeed without effect, because a buffer has no timing or peer.
  Error Close() override { return Error(); }
  Error CloseWrite() override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  std::string LocalAddr() const override { return "buffer"; }
  std::string RemoteAddr() const override { return "buffer"; }

  // One entry per Write call, in call order, each a copy of the data passed.
  std::vector<Bytes> writes;

 private:
  std::deque<uint8_t> input_;
};

// Builds a 5-byte header by hand, independently of writeFrame: the length big-endian, then the
// type. For example, Header(4, 3) gives 00 00 00 04 03.
Bytes Header(uint32_t length, uint8_t type) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), type};
}

// Takes a by value so it can append to it and return it without touching the caller's buffer.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Frames, WriteSendsHeaderThenPayloadWithinTheLimit) {
  BufferConn c;
  ASSERT_TRUE(writeFrame(c, Background(), FrameType::FrameForward, AsBytes("ab")).ok());
  ASSERT_EQ(c.writes.size(), 2u);
  // Length 3 is the type byte plus the two payload bytes, and type 2 is FrameForward; the payload
  // follows as a separate second write.
  EXPECT_EQ(HexEncode(c.writes[0]), "0000000302");
  EXPECT_EQ(HexEncode(c.writes[1]), "6162");

  // An empty payload is the header alone.
  BufferConn empty;
  ASSERT_TRUE(writeFrame(empty, Background(), FrameType::FrameBindOK, {}).ok());
  ASSERT_EQ(empty.writes.size(), 1u);
  // With no payload the length is 1, counting only the type byte, and there is no second write;
  // type 4 is FrameBindOK.
  EXPECT_EQ(HexEncode(empty.writes[0]), "0000000104");

  // A payload of kMaxFrameSize - 1 bytes makes L exactly kMaxFrameSize, 1<<20 = 0x100000, the
  // largest accepted value, so the header reads 00 10 00 00 02.
  const Bytes largest(kMaxFrameSize - 1, 0x11);
  BufferConn big;
  ASSERT_TRUE(writeFrame(big, Background(), FrameType::FrameForward, largest).ok());
  EXPECT_EQ(HexEncode(big.writes[0]), "0010000002");

  BufferConn over;
  // A payload of kMaxFrameSize bytes makes L one past the limit. The frame is refused before any
  // write, so the connection receives nothing.
  Error e = writeFrame(over, Background(), FrameType::FrameForward, Bytes(kMaxFrameSize, 0));
  EXPECT_TRUE(e.Is(ErrFrameTooLarge()));
  EXPECT_EQ(e.message(), "relay: frame exceeds maximum size");
  EXPECT_TRUE(over.writes.empty());
}

TEST(Frames, ReadChecksTheLengthBeforeThePayload) {
  const struct {
    std::string name;
    Bytes input;
    std::string want_err;  // empty: success
    uint8_t want_type;
    size_t want_size;
  } cases[] = {
      {"smallest", Header(1, 4), "", 4, 0},
      {"keyed", Cat(Header(4, 3), {1, 2, 3}), "", 3, 3},
      {"length zero", Header(0, 3), "relay: frame exceeds maximum size", 0, 0},
      {"one past the limit", Header(kMaxFrameSize + 1, 3), "relay: frame exceeds maximum size", 0,
       0},
      {"huge", Header(0xffffffff, 3), "relay: frame exceeds maximum size", 0, 0},
      {"short header", {0, 0, 0}, "unexpected EOF", 0, 0},
      {"short payload", Cat(Header(10, 3), {1, 2}), "unexpected EOF", 0, 0},
      {"missing payload", Header(10, 3), "unexpected EOF", 0, 0},
      {"nothing", {}, "EOF", 0, 0},
  };
  // Each case reads from a fresh buffer. Success cases check the type and a payload size of L
  // minus one. Failure cases check the exact message. A length of zero is refused because L must
  // at least cover the type byte. A read that ends with no bytes at all gives plain EOF, while one
  // that ends mid-frame gives "unexpected EOF".
  for (const auto& c : cases) {
    BufferConn conn(c.input);
    auto f = readFrame(conn, Background());
    if (c.want_err.empty()) {
      ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().message();
      EXPECT_EQ(f->type, c.want_type) << c.name;
      EXPECT_EQ(f->payload.size(), c.want_size) << c.name;
    } else {
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_EQ(f.error().message(), c.want_err) << c.name;
    }
  }
  // The largest frame is read whole.
  BufferConn largest(Cat(Header(kMaxFrameSize, 3), Bytes(kMaxFrameSize - 1, 7)));
  // The boundary case: a length of kMaxFrameSize followed by kMaxFrameSize - 1 payload bytes must
  // be read whole, not refused.
  auto f = readFrame(largest, Background());
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->payload.size(), kMaxFrameSize - 1);
}

TEST(Frames, KeyedPayloads) {
  // A 32-byte key given as 64 hex digits. Only the last byte is nonzero, so the byte order shows
  // in the encoding.
  const types::Key k = KeyFromHex(std::string(62, '0') + "ff");
  const Bytes payload = encodeForward(k, AsBytes("pkt"));
  // encodeForward writes the key's bytes first, unchanged, and the packet bytes directly after
  // them.
  EXPECT_EQ(HexEncode(payload), std::string(62, '0') + "ff" + HexEncode(AsBytes("pkt")));
  auto d = decodeKeyed(payload);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, k);
  EXPECT_EQ(AsText(d->second), "pkt");

  // A payload of exactly one key's length, 32 bytes, decodes with an empty packet. 31 bytes is
  // shorter than a key and fails.
  auto exact = decodeKeyed(Bytes(32, 1));
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(exact->second.empty());
  EXPECT_FALSE(decodeKeyed(Bytes(31, 1)).ok());
}

TEST(Admission, ProofsMatchIndependentComputation) {
  // RFC 7748 section 6.1 keys: the node is Alice, the relay Bob; the expected tags are
  // HMAC-SHA-256 computed separately under the published shared secret.
  const types::Key alice_priv =
      KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const types::Key alice_pub =
      KeyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const types::Key bob_pub =
      KeyFromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Bytes challenge(16);
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(i);

  // proofFor takes the challenge, the caller's private key and the peer's public key, and gives a
  // 32-byte tag.
  auto p = proofFor(challenge, alice_priv, bob_pub);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(HexEncode(*p), "03077cb80510940a98bec323b22da0c57d0ea1148b71d108040d47b4acce7770");
  EXPECT_EQ(HexEncode(admissionProof(AsBytes("admit-me"), challenge, alice_pub)),
            "b9ae3734a60b20adeca894ff662ae169a8adb590aaa3a408611f953b60cc1f06");
  // A default-constructed peer key makes proofFor fail instead of returning a tag.
  EXPECT_FALSE(proofFor(challenge, alice_priv, types::Key()).ok());
}

TEST(Descriptor, ParseAndFormat) {
  const struct {
    std::string text;
    Descriptor want;
    std::string formatted;
  } cases[] = {
      {"relay.example:443", {"relay.example:443", "", "", ""}, "relay.example:443"},
      {"127.0.0.1:8443|plain", {"127.0.0.1:8443", "plain", "", ""}, "127.0.0.1:8443|plain"},
      {"[::1]:443|obfs|s3cret", {"[::1]:443", "obfs", "s3cret", ""}, "[::1]:443|obfs|s3cret"},
      {"h:1|wss|front.example|adm",
       {"h:1", "wss", "front.example", "adm"},
       "h:1|wss|front.example|adm"},
      {"h:1|||adm", {"h:1", "", "", "adm"}, "h:1|||adm"},
      {"h:1|tlscamo|n|a|ignored|more", {"h:1", "tlscamo", "n", "a"}, "h:1|tlscamo|n|a"},
      {"h:1||", {"h:1", "", "", ""}, "h:1"},
      {"", {"", "", "", ""}, ""},
  };
  for (const auto& c : cases) {
    // Text is split on '|' into four strings: address, transport name and two more fields. Fields
    // past the fourth are dropped. Formatting leaves out trailing empty fields but keeps the
    // separators in front of a later non-empty one, as in h:1|||adm.
    const Descriptor s = ParseDescriptor(c.text);
    EXPECT_EQ(s, c.want) << c.text;
    EXPECT_EQ(FormatDescriptor(s), c.formatted) << c.text;
    // Parsing the formatted text must give back the same descriptor, so the format is a round trip
    // even for the trimmed inputs.
    EXPECT_EQ(ParseDescriptor(FormatDescriptor(s)), s) << c.text;
  }
}

TEST(HandshakeDeadline, FifteenSecondsOrTheContextsEarlierDeadline) {
  FakeClock clock;
  const Time now = RealClock().Now();
  // The result is the earlier of now plus the bound and the context's deadline. With no deadline
  // the 15 s bound applies; 5 s beats it; 60 s does not.
  EXPECT_EQ(handshakeDeadline(now, kHandshakeTimeout, Background(clock)), now + 15s);
  auto soon = WithTimeout(Background(clock), 5s);
  EXPECT_EQ(handshakeDeadline(now, kHandshakeTimeout, soon.ctx), now + 5s);
  auto later = WithTimeout(Background(clock), 60s);
  EXPECT_EQ(handshakeDeadline(now, kHandshakeTimeout, later.ctx), now + 15s);
  // Cancelling releases the timeout contexts created for the checks.
  soon.cancel();
  later.cancel();
}

// A one-connection relay that follows a script, for answers the fixture would never give.
class ScriptedRelay {
 public:
  using Script = std::function<void(net::Conn&)>;
  // Listens on port 0 on loopback, so the system picks a free port, and serves exactly one
  // connection on a background thread. The listener exists before the constructor returns, so Addr
  // is usable at once.
  explicit ScriptedRelay(Script script) {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this, script = std::move(script)] {
      // Accept fails if the destructor closes the listener before any client arrives, and the
      // thread then ends without running the script.
      auto c = listener_->Accept(Background());
      if (!c.ok()) return;
      script(**c);
      // Whether the client closed its end: the next read sees the end of the stream.
      Bytes b(1);
      // The 5 s bound keeps a client that never closes from holding the thread forever; in that
      // case peer_closed_ stays false.
      auto ctx = WithTimeout(Background(), 5s);
      auto r = (*c)->Read(ctx.ctx, b);
      // Only an end-of-stream counts as closed. A timeout, another error or received data all
      // leave the flag false.
      peer_closed_ = !r.ok() && r.error().IsEof();
      ctx.cancel();
    });
  }
  // Closing the listener first unblocks a pending Accept, so the join cannot wait for a client
  // that never comes.
  ~ScriptedRelay() {
    listener_->Close().ok();
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  // Joins the serving thread first, so the answer reflects the finished script and closing read.
  // This blocks until the client has closed or the 5 s read bound has passed.
  bool PeerClosed() {
    if (thread_.joinable()) thread_.join();
    return peer_closed_;
  }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  // Written on the serving thread and read after the join.
  std::atomic<bool> peer_closed_{false};
};

// Reads the hello, then sends what the case gives.
ScriptedRelay::Script AfterHello(uint8_t type, Bytes payload) {
  // Captures type and payload by value, because the script runs on the relay thread after
  // AfterHello has returned. If the hello cannot be read, nothing is sent.
  return [type, payload](net::Conn& c) {
    auto hello = readFrame(c, Background());
    if (!hello.ok()) return;
    // Taking the type as a raw uint8_t lets cases send values the enum does not name.
    writeFrame(c, Background(), type, payload).ok();
  };
}

TEST(DialWithAdmission, RefusesAnythingButAProperChallengeAndClosesTheConnection) {
  // The relay's public key supplies the first 32 bytes of every fake challenge payload.
  const types::Key relay_pub = NewKey().Public().value();
  // Builds an n-byte payload: the 32-byte key followed by 0x42 filler. For n = 48 that is
  // kChallengePayloadSize, key plus 16-byte challenge, so 47 and 49 are one byte off on either
  // side.
  auto challenge_of = [&](size_t n) {
    Bytes p(relay_pub.bytes().begin(), relay_pub.bytes().end());
    p.resize(n, 0x42);
    return p;
  };
  const struct {
    std::string name;
    uint8_t type;
    Bytes payload;
    std::string want;
  } cases[] = {
      {"47 bytes", 7, challenge_of(47), "relay: expected challenge, got 7"},
      {"49 bytes", 7, challenge_of(49), "relay: expected challenge, got 7"},
      {"deliver first", 3, challenge_of(48), "relay: expected challenge, got 3"},
      {"bind before challenge", 4, {}, "relay: expected challenge, got 4"},
      {"low-order relay key", 7, Bytes(48, 0), "crypto: x25519: low-order point"},
  };
  // Every refusal must carry the exact message and leave the connection closed by the client,
  // which the scripted relay sees as end of stream. A challenge of the wrong size is reported with
  // its type, 7, even though the type itself is correct.
  for (const auto& c : cases) {
    ScriptedRelay relay(AfterHello(c.type, c.payload));
    // A null transport means the plain TCP stream, and the empty secret sends no admission proof.
    auto client = DialWithAdmission(Background(), relay.Addr(), nullptr, {}, NewKey());
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_EQ(client.error().message(), c.want) << c.name;
    EXPECT_TRUE(relay.PeerClosed()) << c.name;
  }
}

TEST(DialWithAdmission, ProofFrameSizeAndBindReply) {
  const types::Key relay_priv = NewKey();
  const types::Key relay_pub = relay_priv.Public().value();
  const struct {
    std::string name;
    std::string secret;
    uint8_t reply;
    size_t want_proof;
    std::string want_err;
  } cases[] = {
      {"no secret", "", 4, 32, ""},
      {"with secret", "adm", 4, 64, ""},
      {"refused", "", 6, 32, "relay: unexpected bind reply 6"},
      {"deliver instead of bind", "adm", 3, 64, "relay: unexpected bind reply 3"},
  };
  // For each case the script sends a proper challenge, captures the proof payload, replies with
  // the case's type and, only for an accepted bind, keeps reading until the client closes.
  for (const auto& c : cases) {
    const types::Key node = NewKey();
    const types::Key node_pub = node.Public().value();
    // Hands the proof from the relay thread to the test thread. A failed proof read still sets an
    // empty value, so the size assertion fails instead of the test hanging.
    std::promise<Bytes> proof_seen;
    // A fixed 16-byte nonce, so the expected proofs can be recomputed below.
    Bytes nonce(16, 0x5c);
    ScriptedRelay relay([&](net::Conn& conn) {
      auto hello = readFrame(conn, Background());
      if (!hello.ok()) return;
      // encodeForward builds key plus nonce, the same layout a challenge payload uses.
      writeFrame(conn, Background(), FrameType::FrameChallenge, encodeForward(relay_pub, nonce))
          .ok();
      auto proof = readFrame(conn, Background());
      proof_seen.set_value(proof.ok() ? proof->payload : Bytes());
      writeFrame(conn, Background(), c.reply, {}).ok();
      // Refused cases return at once, after which the ScriptedRelay's closing read checks that the
      // client dropped the connection.
      if (c.reply == 4) {
        // Admitted clients stay connected until they close.
        Bytes b(1);
        while (conn.Read(Background(), b).ok()) {
        }
      }
    });
    auto client = DialWithAdmission(Background(), relay.Addr(), nullptr, AsBytes(c.secret), node);
    // Blocks until the script has read the proof frame.
    Bytes proof = proof_seen.get_future().get();
    // 32 bytes means the node proof alone; 64 means the 32-byte admission proof was appended
    // because a secret was given.
    ASSERT_EQ(proof.size(), c.want_proof) << c.name;
    // The proof is the one the relay can check with its own private key.
    EXPECT_EQ(Bytes(proof.begin(), proof.begin() + 32), [&] {
      // Recomputed from the relay's side, using the relay's private key and the node's public key.
      // Equality with the client's tag shows that both directions of the key pair give the same
      // proof.
      auto p = proofFor(nonce, relay_priv, node_pub);
      return Bytes(p->begin(), p->end());
    }()) << c.name;
    if (c.want_proof == 64) {
      // The admission proof ties the secret, the nonce and the node's public key together, and
      // sits in the second 32 bytes.
      const ProofBytes adm = admissionProof(AsBytes(c.secret), nonce, node_pub);
      EXPECT_EQ(Bytes(proof.begin() + 32, proof.end()), Bytes(adm.begin(), adm.end())) << c.name;
    }
    if (c.want_err.empty()) {
      ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().message();
      // On success the client reports the relay's address and its own public key.
      EXPECT_EQ((*client)->RemoteAddr(), relay.Addr());
      EXPECT_EQ((*client)->Self(), node_pub);
      // Closing ends the script's read loop with end of stream, so PeerClosed below is true.
      ASSERT_TRUE((*client)->Close().ok());
    } else {
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(client.error().message(), c.want_err) << c.name;
    }
    // Accepted and refused dials alike must leave the connection closed.
    EXPECT_TRUE(relay.PeerClosed()) << c.name;
  }
}

TEST(DialWithAdmission, ATransportWrapsTheConnectionAndItsFailureIsReturnedUnchanged) {
  struct CountingTransport : transport::Transport {
    Result<std::unique_ptr<net::Conn>> Client(const Context&,
                                              std::unique_ptr<net::Conn> raw) const override {
      // calls is mutable because Client is const.
      ++calls;
      // On failure it closes raw, as the Transport contract asks, and returns its own error. The
      // test expects DialWithAdmission to pass that message through unchanged.
      if (fail) {
        raw->Close().ok();
        return Error::New("wrap failed");
      }
      return raw;
    }
    std::string Name() const override { return "counting"; }
    Result<std::unique_ptr<net::Conn>> Server(const Context&,
                                              std::unique_ptr<net::Conn> raw) const override {
      return raw;
    }
    mutable int calls = 0;
    bool fail = false;
  };
  // The fixture runs with default options and no transport. The counting transport passes raw
  // through untouched, so the stream stays plain and admission succeeds.
  auto server = RelayServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(server.ok());
  CountingTransport t;
  auto ok = DialWithAdmission(Background(), (*server)->Addr(), &t, {}, NewKey());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // Exactly one wrap per dial.
  EXPECT_EQ(t.calls, 1);
  t.fail = true;
  auto bad = DialWithAdmission(Background(), (*server)->Addr(), &t, {}, NewKey());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "wrap failed");
}

// Records packets delivered by a client's Receive thread. mu guards packets, and cv wakes WaitFor
// after each addition.
struct Received {
  qv::Mutex mu;
  qv::CondVar cv;
  std::vector<std::pair<std::string, types::Key>> packets;

  PacketHandler Handler() {
    // Copies the packet into a std::string, so the record does not depend on the view's storage
    // after the call returns.
    return [this](ByteView p, const types::Key& src) {
      qv::MutexLock lock(mu);
      packets.emplace_back(std::string(AsText(p)), src);
      cv.notify_all();
    };
  }
  // Waits at most 5 s for at least n packets. It returns false on timeout, so a missing delivery
  // fails an assertion instead of hanging.
  bool WaitFor(size_t n) {
    qv::UniqueLock lock(mu);
    return cv.wait_for(lock, 5s, [&]() QV_REQUIRES(mu) { return packets.size() >= n; });
  }
};

TEST(RelayFixture, TwoAdmittedClientsExchangePacketsBothWays) {
  // Runs once without and once with an admission secret; the server and both clients use the same
  // secret.
  for (const std::string secret : {"", "shared admission"}) {
    fixtures::RelayServerOptions opt;
    opt.admission_secret = secret;
    auto server = RelayServer::Start("127.0.0.1:0", opt);
    ASSERT_TRUE(server.ok());
    const types::Key a = NewKey(), b = NewKey();
    auto ca = DialWithAdmission(Background(), (*server)->Addr(), nullptr, AsBytes(secret), a);
    auto cb = DialWithAdmission(Background(), (*server)->Addr(), nullptr, AsBytes(secret), b);
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ASSERT_TRUE(cb.ok()) << cb.error().message();
    // Waiting for admission before sending ensures the relay knows both nodes; a packet for an
    // unknown node is dropped, as DropAndCloseFaults shows.
    ASSERT_TRUE((*server)->WaitAdmitted((*ca)->Self()));
    ASSERT_TRUE((*server)->WaitAdmitted((*cb)->Self()));

    Received ra, rb;
    auto run = WithCancel(Background());
    // Each client receives on its own thread until run is cancelled.
    std::thread ta([&] { (*ca)->Receive(run.ctx, ra.Handler()).ok(); });
    std::thread tb([&] { (*cb)->Receive(run.ctx, rb.Handler()).ok(); });
    ASSERT_TRUE((*ca)->Send(AsBytes("a to b"), (*cb)->Self()).ok());
    ASSERT_TRUE((*cb)->Send(AsBytes("b to a"), (*ca)->Self()).ok());
    // kMaxPacketSize is 1048576 - 1 - 32 = 1048543 bytes, the largest packet that fits in one
    // forward frame.
    const Bytes big(kMaxPacketSize, 'x');
    ASSERT_TRUE((*ca)->Send(big, (*cb)->Self()).ok());
    // b expects two packets, the short one and the large one; a expects one.
    ASSERT_TRUE(rb.WaitFor(2));
    ASSERT_TRUE(ra.WaitFor(1));
    // The test relies on packets from a single sender arriving in the order they were sent.
    EXPECT_EQ(rb.packets[0], std::pair(std::string("a to b"), (*ca)->Self()));
    EXPECT_EQ(rb.packets[1].first.size(), kMaxPacketSize);
    EXPECT_EQ(ra.packets[0], std::pair(std::string("b to a"), (*cb)->Self()));

    // One byte more than the largest packet never leaves the client.
    EXPECT_TRUE((*ca)->Send(Bytes(kMaxPacketSize + 1), (*cb)->Self()).Is(ErrFrameTooLarge()));

    // Ending the receive context closes the client and ends Receive.
    run.cancel();
    // The joins confirm that both Receive calls returned after the cancel.
    ta.join();
    tb.join();
    // After cancellation, Send reports a closed client, and Close succeeds even when called twice.
    EXPECT_TRUE((*ca)->Send(AsBytes("late"), (*cb)->Self()).IsClosed());
    EXPECT_TRUE((*ca)->Close().ok());
    EXPECT_TRUE((*ca)->Close().ok());
  }
}

TEST(RelayFixture, AdmissionAndPacketsThroughObfs) {
  // One obfs instance, with the same secret, is shared by the relay and the client, so both sides
  // apply the same disguise.
  auto obfs = std::make_shared<transport::Obfs>(ToBytes("obfs secret"));
  fixtures::RelayServerOptions opt;
  opt.transport = obfs;
  // A client without the disguise leaves the relay waiting for bytes that never come.
  opt.handshake_timeout = 500ms;
  auto server = RelayServer::Start("127.0.0.1:0", opt);
  ASSERT_TRUE(server.ok());
  // The client wraps its dialled connection with the same obfs transport.
  auto a = DialWithAdmission(Background(), (*server)->Addr(), obfs.get(), {}, NewKey());
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE((*server)->WaitAdmitted((*a)->Self()));
  // A packet addressed to the sender's own key comes back through the relay, so one client is
  // enough.
  ASSERT_TRUE((*a)->Send(AsBytes("to myself"), (*a)->Self()).ok());
  auto run = WithCancel(Background());
  Received r;
  std::thread t([&] { (*a)->Receive(run.ctx, r.Handler()).ok(); });
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.packets[0].first, "to myself");
  run.cancel();
  t.join();

  // Without the disguise the relay reads noise and the admission fails.
  auto plain = DialWithAdmission(Background(), (*server)->Addr(), nullptr, {}, NewKey());
  EXPECT_FALSE(plain.ok());
}

TEST(RelayFixture, RefusesBadProofsWithAReason) {
  fixtures::RelayServerOptions opt;
  opt.admission_secret = "right";
  auto server = RelayServer::Start("127.0.0.1:0", opt);
  ASSERT_TRUE(server.ok());
  // A missing secret and a wrong one both receive the same refusal reply, type 6.
  for (const std::string secret : {"", "wrong"}) {
    auto c = DialWithAdmission(Background(), (*server)->Addr(), nullptr, AsBytes(secret), NewKey());
    ASSERT_FALSE(c.ok()) << secret;
    EXPECT_EQ(c.error().message(), "relay: unexpected bind reply 6") << secret;
  }

  // A node proof made with another key than the hello named.
  auto conn = net::DialTCP(Background(), (*server)->Addr());
  ASSERT_TRUE(conn.ok());
  const types::Key claimed = NewKey().Public().value();
  // The hello claims one key, while the node proof below is built with a different, fresh private
  // key.
  ASSERT_TRUE(writeFrame(**conn, Background(), FrameType::FrameHello, claimed.bytes()).ok());
  auto ch = readFrame(**conn, Background());
  ASSERT_TRUE(ch.ok());
  // 48 bytes: the 32-byte relay key followed by the 16-byte challenge.
  ASSERT_EQ(ch->payload.size(), 48u);
  auto keyed = decodeKeyed(ch->payload);
  // The admission proof is correct for the claimed key, so only the node proof is wrong, and the
  // reason text must name it.
  auto forged = proofFor(keyed->second, NewKey(), keyed->first);
  Bytes proof(forged->begin(), forged->end());
  const ProofBytes adm = admissionProof(AsBytes("right"), keyed->second, claimed);
  proof.insert(proof.end(), adm.begin(), adm.end());
  ASSERT_TRUE(writeFrame(**conn, Background(), FrameType::FrameProof, proof).ok());
  auto reply = readFrame(**conn, Background());
  ASSERT_TRUE(reply.ok());
  // A type 6 reply carries the reason for the refusal as text in its payload.
  EXPECT_EQ(reply->type, 6);
  EXPECT_EQ(AsText(reply->payload), "node proof does not match");
  EXPECT_FALSE((*server)->IsAdmitted(claimed));
  // The count moves after the reason went out.
  for (int i = 0; i < 200 && (*server)->refused() < 3; ++i) std::this_thread::sleep_for(10ms);
  // Three refusals: the two bad secrets and the forged node proof.
  EXPECT_EQ((*server)->refused(), 3u);
}

TEST(RelayFixture, InjectedAdmissionFaultsFailTheDial) {
  const struct {
    RelayFault fault;
    std::string want;
  } cases[] = {
      {RelayFault::kWrongChallenge, "relay: expected challenge, got 3"},
      {RelayFault::kShortChallenge, "relay: expected challenge, got 7"},
      {RelayFault::kRejectBind, "relay: unexpected bind reply 6"},
  };
  // Each case starts a new server, so a fault set for one case cannot affect the next. The short
  // challenge is reported with its type, 7, like the size cases earlier.
  for (const auto& c : cases) {
    auto server = RelayServer::Start("127.0.0.1:0", {});
    ASSERT_TRUE(server.ok());
    (*server)->SetFault(c.fault);
    auto client = DialWithAdmission(Background(), (*server)->Addr(), nullptr, {}, NewKey());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), c.want);
  }
}

TEST(RelayFixture, StalledAdmissionEndsAtTheDeadline) {
  auto server = RelayServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(server.ok());
  (*server)->SetFault(RelayFault::kStallAdmission);

  // Through the context's deadline, which is earlier than the 15 s bound.
  auto ctx = WithTimeout(Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  // The context's 300 ms deadline is earlier than the 15 s bound, so the dial fails with a
  // deadline error well before 15 s.
  auto c1 = DialWithAdmission(ctx.ctx, (*server)->Addr(), nullptr, {}, NewKey());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c1.ok());
  EXPECT_TRUE(c1.error().IsDeadline()) << c1.error().message();
  EXPECT_LT(took, 3s);
  ctx.cancel();

  // Through the admission bound itself, shortened for the test.
  DialOptions opt;
  // DialOptions shortens the admission bound itself. The lower limit of 250 ms below checks that
  // the dial actually waited for about that bound.
  opt.handshake_timeout = 300ms;
  start = std::chrono::steady_clock::now();
  auto c2 = DialWithAdmission(Background(), (*server)->Addr(), nullptr, {}, NewKey(), opt);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c2.ok());
  EXPECT_TRUE(c2.error().IsDeadline()) << c2.error().message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(RelayFixture, DropAndCloseFaults) {
  auto server = RelayServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(server.ok());
  auto c = DialWithAdmission(Background(), (*server)->Addr(), nullptr, {}, NewKey());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*server)->WaitAdmitted((*c)->Self()));
  Received r;
  Error receive_err;
  // Receive runs with a context that is never cancelled, so it ends only when the relay closes the
  // connection.
  std::thread t([&] { receive_err = (*c)->Receive(Background(), r.Handler()); });

  (*server)->SetFault(RelayFault::kDrop);
  ASSERT_TRUE((*c)->Send(AsBytes("dropped"), (*c)->Self()).ok());
  // Polls for up to 2 s, 200 rounds of 10 ms, because the relay increments the counter on its own
  // thread.
  for (int i = 0; i < 200 && (*server)->dropped() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*server)->dropped(), 1u);
  (*server)->SetFault(RelayFault::kNone);
  // With the fault cleared, the next packet is delivered normally.
  ASSERT_TRUE((*c)->Send(AsBytes("delivered"), (*c)->Self()).ok());
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.packets[0].first, "delivered");
  // The relay counts a packet once its write returned, which may be after the client read it.
  for (int i = 0; i < 200 && (*server)->forwarded() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*server)->forwarded(), 1u);

  // A packet to a node the relay does not know goes nowhere.
  ASSERT_TRUE((*c)->Send(AsBytes("nobody"), NewKey().Public().value()).ok());
  // The counter reaches 2: the dropped-by-fault packet and the one for the unknown node.
  for (int i = 0; i < 200 && (*server)->dropped() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*server)->dropped(), 2u);

  (*server)->SetFault(RelayFault::kClose);
  // Under kClose the relay closes the connection instead of forwarding, so "last" never arrives
  // and Receive returns Eof. Only "delivered" is recorded.
  ASSERT_TRUE((*c)->Send(AsBytes("last"), (*c)->Self()).ok());
  t.join();
  EXPECT_TRUE(receive_err.IsEof()) << receive_err.message();
  EXPECT_EQ(r.packets.size(), 1u);
}

TEST(RelayFixture, CloseClientsEndsStalledConnections) {
  auto server = RelayServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(server.ok());
  auto c = DialWithAdmission(Background(), (*server)->Addr(), nullptr, {}, NewKey());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*server)->WaitAdmitted((*c)->Self()));
  (*server)->SetFault(RelayFault::kStall);
  // Receive runs asynchronously while the relay stalls. CloseClients must make it return Eof
  // within 3 s.
  auto done = std::async(std::launch::async, [&] {
    Received r;
    return (*c)->Receive(Background(), r.Handler());
  });
  (*server)->CloseClients();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(done.get().IsEof());
  // The relay forgets the node once its connection is gone.
  for (int i = 0; i < 200 && (*server)->IsAdmitted((*c)->Self()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE((*server)->IsAdmitted((*c)->Self()));
}

TEST(RelayFixture, OversizeFrameEndsReceive) {
  auto server = RelayServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(server.ok());
  auto c = DialWithAdmission(Background(), (*server)->Addr(), nullptr, {}, NewKey());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*server)->WaitAdmitted((*c)->Self()));
  (*server)->SetFault(RelayFault::kOversizeFrame);
  // With the fault set, the test expects Receive to stop with the too-large message and deliver
  // nothing.
  ASSERT_TRUE((*c)->Send(AsBytes("x"), (*c)->Self()).ok());
  Received r;
  // Runs on the test thread and returns because the frame error ends it.
  Error e = (*c)->Receive(Background(), r.Handler());
  EXPECT_EQ(e.message(), "relay: frame exceeds maximum size");
  EXPECT_TRUE(r.packets.empty());
}

TEST(Client, ShortDeliverIsSkippedAndOtherFramesIgnored) {
  const types::Key relay_priv = NewKey();
  const types::Key src = NewKey().Public().value();
  ScriptedRelay relay([&](net::Conn& conn) {
    auto hello = readFrame(conn, Background());
    writeFrame(conn, Background(), FrameType::FrameChallenge,
               encodeForward(relay_priv.Public().value(), Bytes(16, 1)))
        .ok();
    auto proof = readFrame(conn, Background());
    writeFrame(conn, Background(), FrameType::FrameBindOK, {}).ok();
    // 31 bytes is one byte short of a key. This deliver is skipped without ending Receive.
    writeFrame(conn, Background(), FrameType::FrameDeliver, Bytes(31, 9)).ok();
    // A BindOK after admission, and an unknown type 5, are both ignored.
    writeFrame(conn, Background(), FrameType::FrameBindOK, AsBytes("late bind")).ok();
    writeFrame(conn, Background(), 5, AsBytes("unknown")).ok();
    writeFrame(conn, Background(), FrameType::FrameDeliver, encodeForward(src, AsBytes("kept")))
        .ok();
    // Half-closing makes the client read EOF after the last frame, while the ScriptedRelay can
    // still read to see the client's close.
    conn.CloseWrite().ok();
  });
  auto c = DialWithAdmission(Background(), relay.Addr(), nullptr, {}, NewKey());
  ASSERT_TRUE(c.ok()) << c.error().message();
  Received r;
  // Receive ends with Eof after the half-close, having passed on only the well-formed deliver.
  Error e = (*c)->Receive(Background(), r.Handler());
  EXPECT_TRUE(e.IsEof()) << e.message();
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], std::pair(std::string("kept"), src));
  (*c)->Close().ok();
}

TEST(Client, CloseDoesNotWaitBehindABlockedSend) {
  auto server = RelayServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(server.ok());
  auto c = DialWithAdmission(Background(), (*server)->Addr(), nullptr, {}, NewKey());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*server)->WaitAdmitted((*c)->Self()));
  // The relay stops reading, so the socket buffers fill and a sender blocks in its write.
  (*server)->SetFault(RelayFault::kStall);
  std::atomic<int> sent{0};
  std::promise<Error> send_result;
  // Sends maximum-size packets until one fails, counting the successes; the failing error goes to
  // send_result.
  std::thread sender([&] {
    const Bytes big(kMaxPacketSize, 1);
    for (;;) {
      Error e = (*c)->Send(big, (*c)->Self());
      if (!e.ok()) {
        send_result.set_value(e);
        return;
      }
      ++sent;
    }
  });
  // Wait until sends stop making progress: the sender is blocked.
  int last = -1;
  // Samples every 100 ms, for up to 10 s, until the count stops changing between samples.
  for (int i = 0; i < 100 && sent.load() != last; ++i) {
    last = sent.load();
    std::this_thread::sleep_for(100ms);
  }
  auto start = std::chrono::steady_clock::now();
  // Close must return promptly even though the sender is stuck in a write. The blocked Send then
  // fails with a closed error within 3 s.
  EXPECT_TRUE((*c)->Close().ok());
  auto f = send_result.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(f.get().IsClosed());
  sender.join();
  // Sends after Close keep reporting closed.
  EXPECT_TRUE((*c)->Send(AsBytes("x"), (*c)->Self()).IsClosed());
  (*server)->SetFault(RelayFault::kNone);
}

}  // namespace
}  // namespace qv::relay
