// The bridge between the WireGuard device and one relay connection: each relayed peer gets a UDP
// socket on loopback whose address WireGuard uses as that peer's endpoint. What WireGuard sends
// there goes to the relay addressed to the peer's node key; what the relay delivers from the peer
// is written into WireGuard's port from that socket.
//
// Threads and lifetimes: one receive thread per bridge (it runs the relay client's Receive and
// writes delivered packets to WireGuard one at a time) and one forwarding thread per peer socket.
// Each of them holds a reference to the bridge, so the bridge lives until Close (or the end of
// the context) has let them finish and the caller has dropped its reference; the disconnect
// callback may close the bridge and the relay client and drop the caller's last reference from
// the receive thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/relay/client.h"
#include "internal/types/key.h"
#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/ip.h"
#include "platform/net/udp.h"

namespace qv::magicsock {

// Each forwarder's receive buffer: the largest UDP payload.
inline constexpr size_t kRelayBridgeReadBuffer = 65535;

class RelayBridge;

// Runs on the bridge's receive thread, once, when the relay connection ends while the bridge's
// context is still alive.
using RelayDisconnectFunc = std::function<void(const std::shared_ptr<RelayBridge>& bridge)>;

class RelayBridge : public std::enable_shared_from_this<RelayBridge> {
 public:
  ~RelayBridge();
  RelayBridge(const RelayBridge&) = delete;
  RelayBridge& operator=(const RelayBridge&) = delete;

  // Accepts relayed packets from peer from now on; opens no socket.
  void Allow(const types::Key& peer);
  // Allows peer and returns its loopback endpoint, opening the socket and its forwarder when the
  // peer has none yet; the same address on every call while the socket lives. Fails with the
  // socket's bind or connect error, or Error::Closed() after Close.
  Result<net::AddrPort> Endpoint(const types::Key& peer);
  // Forgets every allowed key and closes every peer socket whose key is not in keys.
  void RetainPeers(const std::vector<types::Key>& keys);
  // Closes every peer socket; no socket is opened afterwards. The relay client and the allowed
  // keys are left alone, and the receive thread runs until the relay connection or the context
  // ends. Never waits for a forwarder (one may be blocked sending to a stalled relay).
  void Close();

 private:
  // One relayed peer; nothing in it changes after creation, so forwarders read it unlocked.
  struct peerBridge {
    types::Key peer;
    std::unique_ptr<net::UDPConn> conn;  // bound to 127.0.0.1, connected to WireGuard's port
    net::AddrPort local;                 // the peer's endpoint as WireGuard knows it
  };

  friend std::shared_ptr<RelayBridge> NewRelayBridge(const Context&, std::shared_ptr<relay::Client>,
                                                     net::AddrPort, std::shared_ptr<log::Logger>,
                                                     RelayDisconnectFunc);
  RelayBridge(const Context& ctx, std::shared_ptr<relay::Client> rc, net::AddrPort wg_addr,
              std::shared_ptr<log::Logger> logger, RelayDisconnectFunc on_disconnect);

  // The receive thread's body; self is the reference the thread holds.
  static void receiveLoop(std::shared_ptr<RelayBridge> self);
  // Handles one packet the relay delivered from a peer.
  void inject(const types::Key& from, ByteView packet);
  // One forwarder: datagrams WireGuard sends to pb's socket go to the relay until the socket is
  // closed or the context ends.
  static void forwardLoop(std::shared_ptr<RelayBridge> self, std::shared_ptr<peerBridge> pb);
  Result<std::shared_ptr<peerBridge>> ensurePeerLocked(const types::Key& peer) QV_REQUIRES(mu_);

  const Context ctx_;
  const std::shared_ptr<relay::Client> rc_;
  const net::AddrPort wg_addr_;
  const std::shared_ptr<log::Logger> log_;
  const RelayDisconnectFunc on_disconnect_;
  // Set once by NewRelayBridge; only the destructor touches it afterwards.
  std::thread receive_;

  // A leaf lock, never held while writing to WireGuard or sending to the relay.
  qv::Mutex mu_;
  std::unordered_map<types::Key, std::shared_ptr<peerBridge>> peers_;
  std::unordered_set<types::Key> allowed_;
  bool closed_ = false;
};

// Makes the bridge over the admitted relay client rc (which it uses but never closes) for the
// WireGuard device listening at wg_addr (127.0.0.1 and its port), and starts the receive thread.
// A null logger logs to standard error; on_disconnect may be empty. ctx bounds the threads and
// tells an ended relay connection that is a shutdown (no callback) from one that is not.
std::shared_ptr<RelayBridge> NewRelayBridge(const Context& ctx, std::shared_ptr<relay::Client> rc,
                                            net::AddrPort wg_addr,
                                            std::shared_ptr<log::Logger> logger,
                                            RelayDisconnectFunc on_disconnect);

}  // namespace qv::magicsock
