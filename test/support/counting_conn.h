// A stream that counts the bytes read through it, for tests that show how far a reader went
// into a flood before it stopped.
#pragma once

#include <atomic>
#include <memory>

#include "platform/net/conn.h"

namespace qv::testsupport {

class CountingConn final : public net::WrappedConn {
 public:
  CountingConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<std::atomic<size_t>> count)
      : WrappedConn(std::move(inner)), count_(std::move(count)) {}
  Result<size_t> Read(const Context& ctx, MutableByteView buf) override {
    auto n = inner().Read(ctx, buf);
    if (n.ok()) *count_ += *n;
    return n;
  }
  Error Write(const Context& ctx, ByteView data) override { return inner().Write(ctx, data); }

 private:
  std::shared_ptr<std::atomic<size_t>> count_;
};

}  // namespace qv::testsupport
