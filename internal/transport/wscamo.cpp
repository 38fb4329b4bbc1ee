/*
 * Turns a connection into a WebSocket-framed byte stream. Client sends an upgrade request with a
 * random key and checks the 101 reply; Server reads the request and answers it. Both then hand the
 * connection and the same BufferedReader to a WsConn, so bytes that arrived behind the handshake
 * are read as frame data. WsConn sends each Write as one final binary frame, masked only when
 * is_client_ is set, and its Read pulls one frame at a time into read_buf_.
 */
#include "internal/transport/wscamo.h"

#include <cstring>

#include "platform/base/ascii.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/base/quote.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/http/server.h"

namespace qv::transport {
namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Largest upgrade request or reply, start line and fields: what an HTTP server accepts.
constexpr size_t kMaxHandshakeBytes = http::kDefaultMaxHeaderBytes;

// dst[i] = src[i] ^ key[i % 4], eight bytes at a time.
void Mask(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4]) {
  // The key is repeated into eight bytes and loaded as a word the same way as the data, so the XOR
  // holds on either byte order. For n = 11, bytes 0 to 7 go as one block and the tail masks bytes
  // 8, 9 and 10 with key[0], key[1] and key[2]. Each block is read before it is written, so dst
  // may equal src.
  uint64_t k8;
  uint8_t rep[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, rep, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k8;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i % 4];
}

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

// A small read buffer over a connection, kept after the upgrade so that frame bytes that arrived
// with the reply are not lost.
class BufferedReader {
 public:
  // The reader keeps a raw pointer, so the connection must outlive it; WsConn holds both, with the
  // connection owned by its base.
  explicit BufferedReader(net::Conn& conn) : conn_(&conn), buf_(kWsReaderSize) {}

  // A line up to "\n", without trailing CR and LF characters. The line with its newline may
  // take at most budget bytes, and what it took is deducted, so a peer that never ends a line
  // (or a header) cannot make the reader grow.
  Result<std::string> ReadLine(const Context& ctx, size_t& budget) {
    std::string line;
    for (;;) {
      if (pos_ == end_) {
        QV_RETURN_IF_ERROR(Fill(ctx));
      }
      const uint8_t* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      // n runs through the newline, or covers everything buffered when no newline has come yet;
      // the loop then refills and extends the same line, and the budget is charged with the CR and
      // LF before they are trimmed.
      size_t n = nl != nullptr ? static_cast<const uint8_t*>(nl) - start + 1 : end_ - pos_;
      if (n > budget - line.size()) {
        return Error::New(StrCat("header larger than ", kMaxHandshakeBytes, " bytes"));
      }
      line.append(reinterpret_cast<const char*>(start), n);
      pos_ += n;
      if (nl == nullptr) continue;
      budget -= line.size();
      line.resize(TrimRight(line, kLineEnds).size());
      return line;
    }
  }

  // Buffered bytes are used first, so frame bytes read together with the handshake come out before
  // anything new from the connection.
  Error ReadFull(const Context& ctx, MutableByteView out) {
    size_t got = 0;
    while (got < out.size()) {
      if (pos_ < end_) {
        size_t n = std::min(out.size() - got, end_ - pos_);
        std::memcpy(out.data() + got, buf_.data() + pos_, n);
        pos_ += n;
        got += n;
        continue;
      }
      // When at least a buffer's worth is still wanted, reading straight into out skips a copy;
      // such a read may return fewer bytes and the loop continues.
      if (out.size() - got >= buf_.size()) {
        // Large payloads bypass the buffer.
        auto n = conn_->Read(ctx, out.subspan(got));
        if (!n.ok()) return ShortRead(n.error(), got);
        got += *n;
        continue;
      }
      if (Error e = Fill(ctx); !e.ok()) return ShortRead(e, got);
    }
    return Error();
  }

 private:
  // EOF before this call got any byte passes through unchanged, so a peer stopping between frames
  // ends the stream normally; EOF after some bytes becomes "unexpected EOF", still of kind kEof.
  static Error ShortRead(Error e, size_t got) {
    if (e.IsEof() && got > 0) return Error::New("unexpected EOF", ErrorKind::kEof);
    return e;
  }

  // Called only once every buffered byte is consumed, so overwriting buf_ from the start loses
  // nothing.
  Error Fill(const Context& ctx) {
    auto n = conn_->Read(ctx, buf_);
    if (!n.ok()) return n.error();
    pos_ = 0;
    end_ = *n;
    return Error();
  }

  net::Conn* conn_;
  Bytes buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

struct HttpMessage {
  std::string start_line;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// Reads a start line and header fields up to the empty line, together at most
// kMaxHandshakeBytes, which also bounds how many fields there can be.
Result<HttpMessage> readHTTPMessage(const Context& ctx, BufferedReader& r) {
  HttpMessage m;
  size_t budget = kMaxHandshakeBytes;
  QV_ASSIGN_OR_RETURN(m.start_line, r.ReadLine(ctx, budget));
  for (;;) {
    QV_ASSIGN_OR_RETURN(std::string line, r.ReadLine(ctx, budget));
    if (line.empty()) return m;
    // Lines without a colon are skipped; names are trimmed and lower-cased so look-ups ignore
    // case, values only trimmed, and a repeated name keeps its last value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    m.headers[AsciiToLower(TrimSpaceTab(std::string_view(line).substr(0, colon)))] =
        std::string(TrimSpaceTab(std::string_view(line).substr(colon + 1)));
  }
}

// Reads and writes take separate mutexes, so one thread may read while another writes.
class WsConn final : public net::WrappedConn {
 public:
  WsConn(std::unique_ptr<net::Conn> conn, std::unique_ptr<BufferedReader> reader, bool is_client)
      : WrappedConn(std::move(conn)), reader_(std::move(reader)), is_client_(is_client) {}

  Result<size_t> Read(const Context& ctx, MutableByteView buf) override {
    qv::MutexLock lock(rmu_);
    // An empty data frame leaves read_buf_ empty, so the loop reads the next frame instead of
    // returning 0 bytes.
    while (read_pos_ == read_buf_.size()) {
      QV_RETURN_IF_ERROR(readFrameLocked(ctx));
    }
    // A payload larger than buf is handed out over several calls: 10 bytes read with a 4-byte buf
    // give 4, 4 and 2.
    size_t n = std::min(buf.size(), read_buf_.size() - read_pos_);
    std::memcpy(buf.data(), read_buf_.data() + read_pos_, n);
    read_pos_ += n;
    return n;
  }

  Error Write(const Context& ctx, ByteView data) override {
    qv::MutexLock lock(wmu_);
    return writeFrameLocked(ctx, kBinary, data);
  }

 private:
  Error writeFrameLocked(const Context& ctx, uint8_t opcode, ByteView payload) {
    auto frame = buildFrameWith(opcode, payload, is_client_);
    if (!frame.ok()) return frame.error();
    return inner().Write(ctx, *frame);
  }

  // Reads one frame; data frames refill read_buf_, control frames are handled here.
  Error readFrameLocked(const Context& ctx) {
    uint8_t head[2];
    QV_RETURN_IF_ERROR(reader_->ReadFull(ctx, head));
    // Only the opcode and the mask bit are taken from the header, so a continuation frame's
    // payload is handed out as data just like a text or binary frame.
    uint8_t opcode = head[0] & 0x0f;
    bool masked = (head[1] & 0x80) != 0;
    uint64_t len = head[1] & 0x7f;
    // 126 means a 16-bit length follows and 127 a 64-bit one, both big-endian; head[1] = 0xFE is a
    // masked frame whose length is in the next two bytes.
    if (len == 126) {
      uint8_t ext[2];
      QV_RETURN_IF_ERROR(reader_->ReadFull(ctx, ext));
      len = uint64_t{ext[0]} << 8 | ext[1];
    } else if (len == 127) {
      uint8_t ext[8];
      QV_RETURN_IF_ERROR(reader_->ReadFull(ctx, ext));
      len = 0;
      for (uint8_t b : ext) len = len << 8 | b;
    }
    // Checked before anything is allocated for the payload.
    if (len > kWsMaxFrameSize) return Error::New("wscamo: frame exceeds maximum size");
    uint8_t key[4] = {};
    if (masked) QV_RETURN_IF_ERROR(reader_->ReadFull(ctx, key));
    Bytes payload(len);
    QV_RETURN_IF_ERROR(reader_->ReadFull(ctx, payload));
    if (masked) Mask(payload.data(), payload.data(), payload.size(), key);
    switch (opcode) {
      case kContinuation:
      case kText:
      case kBinary:
        read_buf_ = std::move(payload);
        read_pos_ = 0;
        return Error();
      case kClose:
        return Error::Eof();
      case kPing: {
        // RFC 6455 5.5.2: a ping is answered with a pong carrying the same payload.
        qv::MutexLock wlock(wmu_);
        return writeFrameLocked(ctx, kPong, payload);
      }
      case kPong:
        return Error();
      default: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "wscamo: unknown opcode 0x%x", opcode);
        return Error::New(buf);
      }
    }
  }

  // The first byte sets the final-frame bit. The 14 reserved bytes cover the largest header: two
  // bytes, eight of length and four of mask key. A 300-byte payload gets 126, then 0x01 0x2C.
  static Result<Bytes> buildFrameWith(uint8_t opcode, ByteView payload, bool masked) {
    Bytes frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<uint8_t>(0x80 | opcode));
    uint8_t mask_bit = masked ? 0x80 : 0x00;
    uint64_t n = payload.size();
    if (n <= 125) {
      frame.push_back(static_cast<uint8_t>(mask_bit | n));
    } else if (n <= 65535) {
      frame.push_back(mask_bit | 126);
      frame.push_back(static_cast<uint8_t>(n >> 8));
      frame.push_back(static_cast<uint8_t>(n));
    } else {
      frame.push_back(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(static_cast<uint8_t>(n >> shift));
    }
    if (!masked) {
      frame.insert(frame.end(), payload.begin(), payload.end());
      return frame;
    }
    uint8_t key[4];
    if (Error e = crypto::RandomBytes(key); !e.ok()) return Wrap(e, "wscamo: mask key");
    frame.insert(frame.end(), key, key + 4);
    size_t off = frame.size();
    frame.resize(off + payload.size());
    Mask(frame.data() + off, payload.data(), payload.size(), key);
    return frame;
  }

  friend Result<Bytes> transport::buildFrame(ByteView payload, bool masked);

  std::unique_ptr<BufferedReader> reader_;
  const bool is_client_;
  qv::Mutex wmu_;  // one frame written at a time
  qv::Mutex rmu_;  // guards reader_, read_buf_, read_pos_
  Bytes read_buf_;
  size_t read_pos_ = 0;
};

}  // namespace

// The server runs it on the key it received and the client on the key it sent; the two texts must
// match exactly.
std::string computeAccept(std::string_view key) {
  std::string text(key);
  text += kWebSocketGuid;
  auto digest = crypto::Sha1(AsBytes(text));
  return Base64Encode(digest);
}

Result<Bytes> buildFrame(ByteView payload, bool masked) {
  return WsConn::buildFrameWith(kBinary, payload, masked);
}

Result<std::unique_ptr<net::Conn>> WSCamo::Client(const Context& ctx,
                                                  std::unique_ptr<net::Conn> conn) const {
  // The handshake runs in a lambda so that every failure path reaches the Close below while this
  // function still owns conn.
  auto result = [&]() -> Result<std::unique_ptr<net::Conn>> {
    uint8_t raw_key[16];
    if (Error e = crypto::RandomBytes(raw_key); !e.ok()) return Wrap(e, "wscamo: client key");
    std::string key = Base64Encode(raw_key);
    std::string request = "GET /chat HTTP/1.1\r\nHost: ";
    request += server_name_.empty() ? "localhost" : server_name_;
    request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
               "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (Error e = conn->Write(ctx, AsBytes(request)); !e.ok()) {
      return Wrap(e, "wscamo: client write handshake");
    }
    // The reader is created after the request is sent and passed on to WsConn rather than dropped,
    // because it may already hold frame bytes.
    auto reader = std::make_unique<BufferedReader>(*conn);
    auto reply = readHTTPMessage(ctx, *reader);
    if (!reply.ok()) return Wrap(reply.error(), "wscamo: client read handshake");
    // "HTTP/1.1 101 Switching Protocols": the second of at most three space-separated parts.
    std::string_view status = reply->start_line;
    size_t sp1 = status.find(' ');
    std::string_view code;
    if (sp1 != std::string_view::npos) {
      code = status.substr(sp1 + 1);
      code = code.substr(0, code.find(' '));
    }
    if (code != "101") {
      return Error::New("wscamo: unexpected handshake status " + Quote(reply->start_line));
    }
    auto upgrade = reply->headers.find("upgrade");
    if (upgrade == reply->headers.end() || !EqualFoldASCII(upgrade->second, "websocket")) {
      return Error::New("wscamo: server did not confirm websocket upgrade");
    }
    auto accept = reply->headers.find("sec-websocket-accept");
    if (accept == reply->headers.end() || accept->second != computeAccept(key)) {
      return Error::New("wscamo: bad Sec-WebSocket-Accept");
    }
    return std::unique_ptr<net::Conn>(
        std::make_unique<WsConn>(std::move(conn), std::move(reader), is_client_));
  }();
  // conn is moved into WsConn only on success, so it is still owned on every failure; the close
  // result is ignored so the handshake error is returned.
  if (!result.ok() && conn) (void)conn->Close();
  return result;
}

Result<std::unique_ptr<net::Conn>> WSCamo::Server(const Context& ctx,
                                                  std::unique_ptr<net::Conn> conn) const {
  auto result = [&]() -> Result<std::unique_ptr<net::Conn>> {
    auto reader = std::make_unique<BufferedReader>(*conn);
    auto read = readHTTPMessage(ctx, *reader);
    if (!read.ok()) return Wrap(read.error(), "wscamo: server read handshake");
    HttpMessage& req = *read;
    auto key = req.headers.find("sec-websocket-key");
    // Only the method and the key header are checked; other upgrade fields are not required.
    if (!req.start_line.starts_with("GET ") || key == req.headers.end()) {
      return Error::New("wscamo: not a websocket upgrade request");
    }
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        computeAccept(key->second) + "\r\n\r\n";
    QV_RETURN_IF_ERROR(conn->Write(ctx, AsBytes(reply)));
    return std::unique_ptr<net::Conn>(
        std::make_unique<WsConn>(std::move(conn), std::move(reader), false));
  }();
  if (!result.ok() && conn) (void)conn->Close();
  return result;
}

// A client that masks what it writes and sends server_name as Host, or "localhost" when it is
// empty.
std::unique_ptr<WSCamo> NewWSCamoClient(std::string_view server_name) {
  return std::make_unique<WSCamo>(std::string(server_name), true);
}

}  // namespace qv::transport
