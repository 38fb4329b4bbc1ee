// Test helper: a UDP socket on loopback whose thread hands every datagram it receives to a
// handler, which may answer through the socket.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <thread>

#include "internal/magicsock/stun.h"
#include "platform/base/bytes.h"
#include "platform/net/udp.h"

namespace qv::magicsock {

class FakeUDPPeer {
 public:
  using Handler = std::function<void(net::UDPConn& conn, ByteView msg, const net::AddrPort& from)>;

  explicit FakeUDPPeer(Handler handler, const char* addr = "127.0.0.1:0")
      : conn_(std::move(net::ListenUDP(addr).value())), handler_(std::move(handler)) {
    thread_ = std::thread([this] {
      uint8_t buf[2048];
      for (;;) {
        auto got = conn_->ReadFrom(Background(), buf);
        if (!got.ok()) return;
        handler_(*conn_, ByteView(buf, got->n), got->from);
      }
    });
  }
  ~FakeUDPPeer() {
    (void)conn_->Close();
    thread_.join();
  }

  net::AddrPort Addr() const { return conn_->LocalAddr(); }
  std::string AddrText() const { return conn_->LocalAddr().String(); }

 private:
  std::unique_ptr<net::UDPConn> conn_;
  Handler handler_;
  std::thread thread_;
};

// A Binding success response for tx whose XOR-MAPPED-ADDRESS is mapped (IPv4-mapped senders
// reported as IPv4, as a server on an IPv4 socket would see them).
inline Bytes BindingSuccess(ByteView tx, const net::AddrPort& mapped_in) {
  net::AddrPort mapped(mapped_in.Addr().Unmap(), mapped_in.Port());
  const bool v4 = mapped.Addr().Is4();
  Bytes b;
  b.reserve(48);
  for (uint8_t x : {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}) b.push_back(x);
  for (uint8_t x : tx) b.push_back(x);
  for (uint8_t x : {0x00, 0x20, 0x00, v4 ? 8 : 20, 0x00, v4 ? 1 : 2}) b.push_back(x);
  const uint16_t port = mapped.Port() ^ 0x2112;
  b.push_back(port >> 8);
  b.push_back(port & 0xff);
  std::array<uint8_t, 16> mask = {0x21, 0x12, 0xa4, 0x42};
  for (size_t i = 0; i < 12 && i < tx.size(); ++i) mask[4 + i] = tx[i];
  const auto a = mapped.Addr().As16();
  const size_t from = v4 ? 12 : 0;  // As16 holds IPv4 in its last 4 bytes
  for (size_t i = from; i < 16; ++i) b.push_back(a[i] ^ mask[i - from]);
  b[3] = static_cast<uint8_t>(b.size() - kSTUNHeaderSize);
  return b;
}

inline bool IsBindingRequest(ByteView msg) {
  return msg.size() == kBindingRequestSize && msg[0] == 0 && msg[1] == 1;
}

}  // namespace qv::magicsock
