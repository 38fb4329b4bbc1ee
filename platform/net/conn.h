// The byte-stream interface that TCP, unix sockets, TLS and the camouflage layers implement,
// so they can be stacked on each other.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/bytes.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace qv::net {

// No deadline.
inline constexpr Time kNoDeadline{};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to buf.size() bytes; returns at least one byte, or an error: Error::Eof() at the
  // end of the stream, Error::Timeout() when a read deadline passed, the context's error when
  // ctx ended, Error::Closed() once Close was called (also from another thread while blocked).
  virtual Result<size_t> Read(const Context& ctx, MutableByteView buf) = 0;
  // Writes all of data or fails (same errors as Read, except end of stream).
  virtual Error Write(const Context& ctx, ByteView data) = 0;
  // Closes the connection; a reader or writer blocked in another thread returns at once.
  // Closing twice is harmless and returns ok.
  virtual Error Close() = 0;
  // Ends the sending direction (half close) where the stream supports it.
  virtual Error CloseWrite() = 0;

  // Absolute deadlines for later and blocked reads and writes; kNoDeadline clears them.
  // Measured on the real clock.
  virtual Error SetDeadline(Time t) {
    QV_RETURN_IF_ERROR(SetReadDeadline(t));
    return SetWriteDeadline(t);
  }
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;

  // Text forms of the two ends ("127.0.0.1:443", "[::1]:80", or a unix socket path).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A layer over another connection (a disguise, a framing) that keeps its close, deadlines and
// addresses; subclasses provide Read and Write.
class WrappedConn : public Conn {
 public:
  explicit WrappedConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}

  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  Conn& inner() { return *inner_; }

 private:
  std::unique_ptr<Conn> inner_;
};

// Reads exactly buf.size() bytes; Error::Eof() when the stream ends before any byte, and
// "unexpected EOF" (kind kEof) when it ends part-way.
inline Error ReadFull(Conn& c, const Context& ctx, MutableByteView buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(ctx, buf.subspan(got));
    if (!n.ok()) {
      if (n.error().IsEof() && got > 0) return Error::New("unexpected EOF", ErrorKind::kEof);
      return n.error();
    }
    got += *n;
  }
  return Error();
}

}  // namespace qv::net
