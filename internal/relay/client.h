// One admitted connection to a relay server: packets to and from peers, addressed by node key.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/transport/transport.h"
#include "internal/types/key.h"
#include "platform/base/bytes.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace qv::relay {

// Bounds the whole admission (dial excepted) unless the caller's context ends sooner.
inline constexpr Duration kHandshakeTimeout = 15s;

// Receives one delivered packet on the receiving thread; must not block for long.
using PacketHandler = std::function<void(ByteView packet, const types::Key& source)>;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one packet to the peer with node key dst. Frames of concurrent senders never
  // interleave. Fails with Error::Closed() once closed, ErrFrameTooLarge() for a packet above
  // kMaxPacketSize.
  Error Send(ByteView packet, const types::Key& dst);
  // Reads until the connection fails and returns that error; delivered packets go to handler.
  // Ending ctx closes the client.
  Error Receive(const Context& ctx, const PacketHandler& handler);
  // Idempotent. Never waits for a sender blocked in a write: the socket goes down first, which
  // fails that write.
  Error Close();
  // The relay's TCP address ("127.0.0.1:8443").
  std::string RemoteAddr() const { return remote_; }
  const types::Key& Self() const { return self_; }

 private:
  friend struct ClientAccess;
  Client(types::Key self, std::unique_ptr<net::Conn> nc, std::string remote)
      : self_(self), nc_(std::move(nc)), remote_(std::move(remote)) {}

  const types::Key self_;
  const std::unique_ptr<net::Conn> nc_;
  const std::string remote_;
  qv::Mutex mu_;  // serialises whole frames of Send
  std::atomic<bool> closed_{false};
};

struct DialOptions {
  // The admission's bound; tests shorten it.
  Duration handshake_timeout = kHandshakeTimeout;
};

// Dials the relay at host:port, wraps the connection with transport (null: plain) and runs the
// admission: hello, challenge, node proof plus the admission proof when admission is not empty,
// bind reply. Every failure leaves no open connection.
Result<std::unique_ptr<Client>> DialWithAdmission(const Context& ctx, std::string_view addr,
                                                  const transport::Transport* transport,
                                                  ByteView admission,
                                                  const types::Key& node_private,
                                                  const DialOptions& options = {});

// The admission deadline on the clock of now: now + timeout, or earlier when the context has
// less time left.
Time handshakeDeadline(Time now, Duration timeout, const Context& ctx);

}  // namespace qv::relay
