// A connection that reads a fuzz input and keeps what is written to it, for the parsers that
// read from a stream.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/mutex.h"
#include "platform/net/conn.h"

namespace qv::fuzz {

// Small HTTP limits, so inputs of a few kilobytes reach them.
inline constexpr size_t kMaxHeader = 4 << 10;
inline constexpr size_t kMaxBody = 16 << 10;

// A header name or value holding one of these could split the message it is written into.
inline bool SplitsMessage(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What was written to a connection and whether it was closed, read from another thread.
class ConnSink {
 public:
  void Append(std::string_view data) {
    qv::MutexLock lock(mu_);
    written_.append(data);
  }
  void SetClosed() {
    qv::MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // False when the connection is still open after timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    qv::UniqueLock lock(mu_);
    return cv_.wait_for(lock, timeout, [&]() QV_REQUIRES(mu_) { return closed_; });
  }
  std::string written() const {
    qv::MutexLock lock(mu_);
    return written_;
  }

 private:
  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  std::string written_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

class InputConn final : public net::Conn {
 public:
  // Reads hand out at most chunk bytes each, so a parser also meets input cut mid-token.
  InputConn(ByteView input, size_t chunk, std::shared_ptr<ConnSink> sink)
      : in_(input), chunk_(std::max<size_t>(chunk, 1)), sink_(std::move(sink)) {}

  Result<size_t> Read(const Context&, MutableByteView buf) override {
    if (closed_) return Error::Closed();
    if (in_.empty()) return Error::Eof();
    const size_t n = std::min({buf.size(), in_.size(), chunk_});
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    return n;
  }
  Error Write(const Context&, ByteView data) override {
    if (closed_) return Error::Closed();
    if (sink_) sink_->Append(AsText(data));
    return Error();
  }
  Error Close() override {
    if (!closed_ && sink_) sink_->SetClosed();
    closed_ = true;
    return Error();
  }
  Error CloseWrite() override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  std::string LocalAddr() const override { return "fuzz"; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  ByteView in_;
  size_t chunk_;
  std::shared_ptr<ConnSink> sink_;
  bool closed_ = false;
};

}  // namespace qv::fuzz
