/*
 * Unit tests for the camouflage transports, run over in-memory pipes. They cover obfs key
 * derivation, its wire form and golden bytes; WebSocket frame headers, the accept value, upgrade
 * requests and replies, header-size limits and control frames; and the SVCB parsing behind ECH.
 * Most tests run one end in a thread or async task, because a pipe write waits for its reader. The
 * hand-written peers (TapConn, ScriptedServer, ServerFrame) let the tests observe or forge exact
 * bytes.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/transport/ech.h"
#include "internal/transport/obfs.h"
#include "internal/transport/wscamo.h"
#include "platform/base/encoding.h"
#include "platform/crypto/chacha20.h"
#include "platform/crypto/sha256.h"
#include "platform/net/pipe.h"
#include "test/support/counting_conn.h"
#include "test/support/read_n.h"

namespace qv::transport {
namespace {

using ConnPtr = std::unique_ptr<net::Conn>;
using testsupport::ReadN;

// Records every byte the client writes, and forwards it to the real peer.
class TapConn final : public net::WrappedConn {
 public:
  explicit TapConn(ConnPtr inner) : WrappedConn(std::move(inner)) {}
  Result<size_t> Read(const Context& ctx, MutableByteView b) override {
    return inner().Read(ctx, b);
  }
  // Bytes are appended before forwarding, so written_ holds every byte offered even if the inner
  // write fails. Read passes through unrecorded, so only the client-to-server direction is
  // captured.
  Error Write(const Context& ctx, ByteView d) override {
    written_.insert(written_.end(), d.begin(), d.end());
    return inner().Write(ctx, d);
  }
  const Bytes& written() const { return written_; }

 private:
  Bytes written_;
};

TEST(Obfs, WireFormAndRoundTrip) {
  const Bytes secret = ToBytes("shared secret");
  Obfs obfs(secret);
  auto [a, b] = net::Pipe();
  auto tap = std::make_unique<TapConn>(std::move(a));
  TapConn* tap_view = tap.get();
  // The server runs on its own thread because the client's handshake write blocks on the pipe
  // until the server reads it.
  auto server = std::async(std::launch::async, [&, b = std::move(b)]() mutable {
    return obfs.Server(Background(), std::move(b));
  });
  auto client = obfs.Client(Background(), std::move(tap));
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto srv = server.get();
  ASSERT_TRUE(srv.ok()) << srv.error().message();

  // On the wire: the nonce in clear, then the padding length under the first keystream byte.
  const Bytes& wire = tap_view->written();
  // At least the nonce and the padding-length byte must have gone out during the handshake.
  ASSERT_GE(wire.size(), kObfsNonceSize + 1);
  ByteView nonce(wire.data(), kObfsNonceSize);
  // The client-to-server key is rebuilt independently as SHA-256 over label, secret and nonce, in
  // that order, and deriveKeys must match it.
  crypto::Sha256Hasher h;
  h.Update(AsBytes(kObfsClientToServerLabel)).Update(secret).Update(nonce);
  auto c2s = h.Final();
  EXPECT_EQ(obfs.deriveKeys(nonce).client_to_server, c2s);
  std::array<uint8_t, 12> zero{};
  // The keystream is ChaCha20 under that key with block counter 0 and a 12-byte nonce of zeros;
  // its first byte masks the padding length.
  auto block = crypto::ChaCha20Block(c2s, 0, zero);
  uint8_t pad_len = wire[kObfsNonceSize] ^ block[0];
  // This is checked before any data write, so the tap holds exactly the handshake. For example, a
  // pad_len of 5 means kObfsNonceSize + 6 bytes in all.
  EXPECT_EQ(wire.size(), kObfsNonceSize + 1 + pad_len);

  auto s = std::move(*srv);
  auto c = std::move(*client);
  // Each write runs in its own thread because a pipe write blocks until the other side reads.
  std::thread writer([&] { ASSERT_TRUE(c->Write(Background(), AsBytes("hello server")).ok()); });
  EXPECT_EQ(ReadN(*s, 12), "hello server");
  writer.join();
  std::thread back([&] { ASSERT_TRUE(s->Write(Background(), AsBytes("hi client")).ok()); });
  EXPECT_EQ(ReadN(*c, 9), "hi client");
  back.join();
  // The bytes after the handshake differ from the plaintext.
  EXPECT_EQ(AsText(tap_view->written()).find("hello server"), std::string_view::npos);
}

TEST(Obfs, GoldenBytesOfBothDirections) {
  // Secret "correct horse battery staple", nonce 00..0f: keys and the first keystream bytes,
  // computed once with independent tools.
  Obfs obfs(ToBytes("correct horse battery staple"));
  Bytes nonce(16);
  for (int i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>(i);
  auto keys = obfs.deriveKeys(nonce);
  EXPECT_EQ(HexEncode(keys.client_to_server),
            "1b60635da110c9de58f8300a8bea5615a6ccfdc84474500f129f4438775e3117");
  EXPECT_EQ(HexEncode(keys.server_to_client),
            "f3cda07b28cc39a69563c7e23ef6890e5ea5f57946c289c71dea27de882c07bd");

  // A client stream with that nonce: padding length 0, then "hi", under dfd2814b....
  const Bytes c2s_stream = *HexDecode("dfd2814bd3bca8cf");
  // The hand-built client stream is the nonce, then a masked padding length of 0 (so no padding
  // bytes follow), then two data bytes masked with keystream bytes 1 and 2.
  Bytes wire = nonce;
  wire.push_back(0x00 ^ c2s_stream[0]);
  wire.push_back('h' ^ c2s_stream[1]);
  wire.push_back('i' ^ c2s_stream[2]);
  auto [a, b] = net::Pipe();
  std::thread client([&, a = std::move(a)]() mutable {
    Error we = a->Write(Background(), wire);
    ASSERT_TRUE(we.ok()) << we.message();
    Bytes reply(3);
    Error re = net::ReadFull(*a, Background(), reply);
    ASSERT_TRUE(re.ok()) << re.message();
    // The server's first bytes lie under 277b0272....
    EXPECT_EQ(reply, (Bytes{'o' ^ 0x27, 'k' ^ 0x7b, '!' ^ 0x02}));
  });
  // The server handshakes on this thread while the client thread writes the wire bytes and then
  // waits for exactly three reply bytes.
  auto srv = obfs.Server(Background(), std::move(b));
  ASSERT_TRUE(srv.ok());
  EXPECT_EQ(ReadN(**srv, 2), "hi");
  Error werr = (*srv)->Write(Background(), AsBytes("ok!"));
  ASSERT_TRUE(werr.ok()) << werr.message();
  client.join();
}

TEST(Obfs, SameSecretDifferentNoncesGiveDifferentKeys) {
  Obfs obfs(ToBytes("k"));
  Bytes n1(16, 1), n2(16, 2);
  EXPECT_NE(obfs.deriveKeys(n1).client_to_server, obfs.deriveKeys(n2).client_to_server);
  // The two directions must also never share a key for the same nonce.
  EXPECT_NE(obfs.deriveKeys(n1).client_to_server, obfs.deriveKeys(n1).server_to_client);
}

TEST(Obfs, HandshakeWriteFailureIsReturned) {
  auto [a, b] = net::Pipe();
  // Closing the far end first makes the client's nonce write fail, and that failure must come back
  // as an error Result.
  ASSERT_TRUE(b->Close().ok());
  auto r = Obfs(ToBytes("k")).Client(Background(), std::move(a));
  EXPECT_FALSE(r.ok());
}

TEST(WsFrame, HeaderSizes) {
  struct Case {
    size_t size;
    size_t header;  // before the masking key
    uint8_t code;
  };
  // Each case sits at a length-encoding boundary: up to 125 fits the 7-bit field, 126 to 65535 use
  // code 126 plus a 16-bit length, and larger sizes use code 127 plus a 64-bit length. For
  // example, 65536 gives 2 + 8 = 10 header bytes.
  for (Case c : {Case{0, 2, 0}, Case{125, 2, 125}, Case{126, 4, 126}, Case{65535, 4, 126},
                 Case{65536, 10, 127}}) {
    Bytes payload(c.size, 0xab);
    auto f = buildFrame(payload, true);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->size(), c.header + 4 + c.size) << c.size;
    // 0x82 marks a final binary frame; the second byte adds the mask bit 0x80, since these client
    // frames are masked.
    EXPECT_EQ((*f)[0], 0x82);
    EXPECT_EQ((*f)[1], 0x80 | c.code);
    // Unmasking with the key after the header gives the payload back.
    const uint8_t* key = f->data() + c.header;
    // The 4-byte masking key sits right after the header and repeats every four payload bytes.
    for (size_t i = 0; i < c.size; ++i) ASSERT_EQ((*f)[c.header + 4 + i] ^ key[i % 4], 0xab);
  }
}

TEST(WsCamo, AcceptValueOfRfc6455) {
  // This key and accept string are the well-known sample pair for the WebSocket handshake, which
  // pins computeAccept's hashing and base64 output.
  EXPECT_EQ(computeAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsCamo, ClientAndServerCarryTheStream) {
  auto [a, b] = net::Pipe();
  auto server = std::async(std::launch::async, [b = std::move(b)]() mutable {
    return WSCamo("", false).Server(Background(), std::move(b));
  });
  auto client = NewWSCamoClient("example.test")->Client(Background(), std::move(a));
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto srv = server.get();
  ASSERT_TRUE(srv.ok());
  auto c = std::move(*client);
  auto s = std::move(*srv);
  // 70000 bytes is more than the 65535 a 16-bit frame length can hold.
  std::string big(70000, 'x');
  std::thread w([&] { ASSERT_TRUE(c->Write(Background(), AsBytes(big)).ok()); });
  EXPECT_EQ(ReadN(*s, big.size()), big);
  w.join();
  std::thread w2([&] { ASSERT_TRUE(s->Write(Background(), AsBytes("pong")).ok()); });
  EXPECT_EQ(ReadN(*c, 4), "pong");
  w2.join();
}

// Plays the server's part of the upgrade by hand: reads the request, then writes reply.
struct ScriptedServer {
  std::string request;
  std::thread thread;

  // reply receives the request's Sec-WebSocket-Key value, and an empty reply writes nothing. after
  // runs on the connection before it is closed. If the request ends early, the thread stops
  // quietly.
  ScriptedServer(ConnPtr conn, std::function<std::string(const std::string& key)> reply,
                 std::function<void(net::Conn&)> after = nullptr)
      : thread([this, conn = std::move(conn), reply, after]() mutable {
          Bytes buf(4096);
          // The loop reads until the blank line that ends the header. request is complete before
          // reply runs, so a test may read it once the client's handshake has returned.
          while (request.find("\r\n\r\n") == std::string::npos) {
            auto n = conn->Read(Background(), buf);
            if (!n.ok()) return;
            request.append(AsText(ByteView(buf).first(*n)));
          }
          // 19 is the length of "Sec-WebSocket-Key: ", so key is the rest of that line up to its
          // CRLF.
          size_t k = request.find("Sec-WebSocket-Key: ") + 19;
          std::string key = request.substr(k, request.find("\r\n", k) - k);
          std::string out = reply(key);
          if (!out.empty()) (void)conn->Write(Background(), AsBytes(out));
          if (after) after(*conn);
          (void)conn->Close();
        }) {}
  // Joining in the destructor keeps the thread from outliving the captured this and the test's
  // locals.
  ~ScriptedServer() { thread.join(); }
};

// Builds a 101 reply carrying the correct accept value for the client's key.
std::string Reply101(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nSec-WebSocket-Accept: " +
         computeAccept(key) + "\r\n\r\n";
}

// Server frames are unmasked and carry their length in the single byte after the first byte, so
// payloads must be 125 bytes or fewer.
Bytes ServerFrame(uint8_t first, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(first));
  f.push_back(static_cast<char>(payload.size()));
  f.append(payload);
  return ToBytes(f);
}

TEST(WsCamo, RequestFormAndDataThatArrivesWithTheReply) {
  auto [a, b] = net::Pipe();
  // The reply and this frame go out in one write, so the client must keep any bytes that arrive
  // after the header and return them on its first Read.
  Bytes frame = ServerFrame(0x82, "early");
  ScriptedServer srv(std::move(b), [&](const std::string& key) {
    return Reply101(key) + std::string(AsText(frame));
  });
  // With an empty server name, the request is expected to carry Host: localhost, as checked below.
  auto c = NewWSCamoClient("")->Client(Background(), std::move(a));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(ReadN(**c, 5), "early");
  const std::string& req = srv.request;
  EXPECT_EQ(req.rfind("GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: ",
                      0),
            0u);
  EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n\r\n"), std::string::npos);
  size_t k = req.find("Key: ") + 5;
  // The key must be 24 base64 characters, the encoding of 16 bytes.
  EXPECT_EQ(req.find("\r\n", k) - k, 24u);
}

TEST(WsCamo, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> reply;
    const char* error;
  };
  // Each reply breaks one check: the status, the Upgrade header, the accept value, or the end of
  // the header. The last case closes right after the status line, so the client's read meets EOF.
  const Case cases[] = {
      {"status 200", [](const std::string&) { return "HTTP/1.1 200 OK\r\n\r\n"; },
       "wscamo: unexpected handshake status \"HTTP/1.1 200 OK\""},
      {"no upgrade header",
       [](const std::string& key) {
         return "HTTP/1.1 101 Switching\r\nSec-WebSocket-Accept: " + computeAccept(key) +
                "\r\n\r\n";
       },
       "wscamo: server did not confirm websocket upgrade"},
      {"bad accept",
       [](const std::string&) {
         return "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAA\r\n\r\n";
       },
       "wscamo: bad Sec-WebSocket-Accept"},
      {"closed before the empty line", [](const std::string&) { return "HTTP/1.1 101 x\r\n"; },
       "wscamo: client read handshake: EOF"},
  };
  for (const auto& c : cases) {
    auto [a, b] = net::Pipe();
    ScriptedServer srv(std::move(b), c.reply);
    auto r = NewWSCamoClient("h")->Client(Background(), std::move(a));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(WsCamo, HandshakeReadersStopAtTheHeaderLimit) {
  // 64 KiB, the limit that the expected errors quote as 65536 bytes.
  constexpr size_t kLimit = 64 << 10;
  const std::string flood(1 << 20, 'a');  // no newline in 1 MiB
  std::string fields;
  // 20000 lines of 8 bytes make 160000 bytes, so the limit is reached through many short fields
  // rather than one long line.
  for (int i = 0; i < 20000; ++i) fields += "X-F: y\r\n";
  struct Case {
    const char* name;
    bool server;  // which end reads what the peer floods
    std::string sent;
    const char* error;
  };
  const Case cases[] = {
      {"endless status line", false, "HTTP/1.1 101 " + flood,
       "wscamo: client read handshake: header larger than 65536 bytes"},
      {"many reply fields", false, "HTTP/1.1 101 x\r\n" + fields,
       "wscamo: client read handshake: header larger than 65536 bytes"},
      {"endless request line", true, "GET /" + flood,
       "wscamo: server read handshake: header larger than 65536 bytes"},
      {"endless request field", true, "GET / HTTP/1.1\r\nX: " + flood,
       "wscamo: server read handshake: header larger than 65536 bytes"},
      {"many request fields", true, "GET / HTTP/1.1\r\n" + fields,
       "wscamo: server read handshake: header larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto [a, b] = net::Pipe();
    std::thread peer([&c, conn = std::move(a)] {
      if (!c.server) {
        // The client's request first: pipe writes wait for the reader.
        std::string req;
        Bytes buf(4096);
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = conn->Read(Background(), buf);
          if (!n.ok()) return;
          req.append(AsText(ByteView(buf).first(*n)));
        }
      }
      // Fails once the reader gives up and closes.
      (void)conn->Write(Background(), AsBytes(c.sent));
      (void)conn->Close();
    });
    // read is shared with the CountingConn wrapper and is checked below against the limit plus one
    // reader buffer.
    auto read = std::make_shared<std::atomic<size_t>>(0);
    auto counted = std::make_unique<testsupport::CountingConn>(std::move(b), read);
    auto r = c.server ? WSCamo("", false).Server(Background(), std::move(counted))
                      : NewWSCamoClient("h")->Client(Background(), std::move(counted));
    // The peer is joined first so its write, which fails once the reader closes, has finished
    // before the checks.
    peer.join();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // The reader may run past the limit by at most one buffer of kWsReaderSize bytes.
    EXPECT_LE(*read, kLimit + kWsReaderSize) << c.name;
  }

  // A handshake that fills the limit exactly is still read.
  auto [a, b] = net::Pipe();
  std::string head = "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Pad: ";
  // The padding is sized so that head, padding and the closing four bytes of CRLF CRLF total
  // exactly kLimit.
  std::string request = head + std::string(kLimit - head.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(request.size(), kLimit);
  // The peer reads the 101 reply so the server's write can complete, and only then closes.
  std::thread peer([&] {
    (void)a->Write(Background(), AsBytes(request));
    std::string reply;
    Bytes buf(4096);
    while (reply.find("\r\n\r\n") == std::string::npos) {
      auto n = a->Read(Background(), buf);
      if (!n.ok()) break;
      reply.append(AsText(ByteView(buf).first(*n)));
    }
    (void)a->Close();
  });
  auto s = WSCamo("", false).Server(Background(), std::move(b));
  peer.join();
  EXPECT_TRUE(s.ok()) << s.error().message();
}

TEST(WsCamo, ControlFramesAndLimits) {
  auto [a, b] = net::Pipe();
  Bytes pong_seen;
  ScriptedServer srv(std::move(b), Reply101, [&](net::Conn& conn) {
    // The ping and a data frame go out in the same write, so the client must answer the ping
    // without losing the data queued behind it.
    Bytes frames = ServerFrame(0x89, "are you there");  // ping
    Bytes data = ServerFrame(0x82, "data");
    frames.insert(frames.end(), data.begin(), data.end());
    (void)conn.Write(Background(), frames);
    // The client answers the ping with a masked pong carrying the same payload.
    Bytes head(2 + 4 + 13);
    // 2 header bytes, 4 mask bytes and 13 payload bytes make 19 in all.
    if (net::ReadFull(conn, Background(), head).ok()) pong_seen = head;
    (void)conn.Write(Background(), ServerFrame(0x88, ""));  // close
  });
  auto c = NewWSCamoClient("h")->Client(Background(), std::move(a));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(ReadN(**c, 4), "data");
  Bytes buf(16);
  // The server's 0x88 close frame ends the stream, so this Read reports EOF.
  auto end = (*c)->Read(Background(), buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().IsEof());
  ASSERT_EQ(pong_seen.size(), 19u);
  // 0x8a is a final pong frame.
  EXPECT_EQ(pong_seen[0], 0x8a);
  EXPECT_EQ(pong_seen[1], 0x80 | 13);
  std::string unmasked;
  // The payload is unmasked with the key in bytes 2 to 5, repeated every four bytes.
  for (size_t i = 0; i < 13; ++i)
    unmasked.push_back(static_cast<char>(pong_seen[6 + i] ^ pong_seen[2 + i % 4]));
  EXPECT_EQ(unmasked, "are you there");
}

TEST(WsCamo, OversizeFrameAndUnknownOpcode) {
  struct Case {
    Bytes frame;
    const char* error;
  };
  // The first frame uses length code 127 and an eight-byte length with no payload after it, so the
  // error comes from the declared size alone. The second frame has opcode 3 and length 0.
  const Case cases[] = {
      {{0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 1}, "wscamo: frame exceeds maximum size"},
      {{0x83, 0}, "wscamo: unknown opcode 0x3"},
  };
  for (const auto& c : cases) {
    auto [a, b] = net::Pipe();
    ScriptedServer srv(std::move(b), Reply101,
                       [&](net::Conn& conn) { (void)conn.Write(Background(), c.frame); });
    auto conn = NewWSCamoClient("h")->Client(Background(), std::move(a));
    ASSERT_TRUE(conn.ok());
    Bytes buf(8);
    auto r = (*conn)->Read(Background(), buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Ech, GenericRdataAndSvcbParameters) {
  // priority 1, target ".", alpn=h2 (key 1), ech (key 5) = 01 02 03.
  const std::string hex =
      "0001"
      "00"
      "0001"
      "0003"
      "026832"
      "0005"
      "0003"
      "010203";
  // echFromSVCB steps past the priority and target, skips the alpn parameter, and returns the
  // value of key 5.
  EXPECT_EQ(echFromSVCB(*HexDecode(hex)), (Bytes{1, 2, 3}));
  // parseGenericRDATA must tolerate surrounding whitespace and hex split across fields, and join
  // the fields back into the same bytes.
  EXPECT_EQ(parseGenericRDATA("  \\# 19 " + hex.substr(0, 10) + " " + hex.substr(10) + " \n"),
            *HexDecode(hex));
  EXPECT_TRUE(parseGenericRDATA("\\# 19").empty());    // two fields
  EXPECT_TRUE(parseGenericRDATA("# 1 00").empty());    // no backslash
  EXPECT_TRUE(parseGenericRDATA("\\# 1 0g").empty());  // not hex
  EXPECT_TRUE(echFromSVCB(*HexDecode("0001"
                                     "00"
                                     "0005"
                                     "0000"))
                  .empty());  // empty ech value
  EXPECT_TRUE(echFromSVCB(*HexDecode("0001"
                                     "00"
                                     "0001"
                                     "0003"
                                     "0268"))
                  .empty());  // runs past
  EXPECT_TRUE(echFromSVCB(*HexDecode("0001"
                                     "07"))
                  .empty());  // target runs past the end
  // These two bytes hold only a priority with no target byte, so nothing is found.
  EXPECT_TRUE(echFromSVCB(Bytes{0, 1}).empty());
  // A target name with labels is skipped.
  EXPECT_EQ(echFromSVCB(*HexDecode("0001"
                                   "03777777"
                                   "00"
                                   "0005"
                                   "0001"
                                   "ff")),
            Bytes{0xff});
}

}  // namespace
}  // namespace qv::transport
