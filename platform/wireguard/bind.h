// The UDP socket layer under the device. The engine may wrap it (to take other protocols off
// the port), so it is an interface: open on a port giving one receive function per socket,
// batched send to one endpoint, endpoint parsing and a batch size. Receive functions block
// until at least one datagram arrives and end with Error::Closed() once Close is called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::wireguard {

// Where a datagram came from or goes to.
struct Endpoint {
  net::AddrPort dst;

  // The remote address and port, "1.2.3.4:51820" or "[::1]:51820".
  std::string DstToString() const { return dst.String(); }
  // The remote address and port as bytes, for cookies.
  size_t DstToBytes(std::span<uint8_t, 18> out) const;
  bool operator==(const Endpoint& o) const = default;
};

// Fills bufs[i] with datagrams, sizes[i] with their lengths and eps[i] with their sources;
// returns how many were filled (at least one). A size of 0 marks an entry to skip.
using ReceiveFunc = std::function<Result<size_t>(std::span<const MutableByteView> bufs,
                                                 std::span<size_t> sizes, std::span<Endpoint> eps)>;

struct BindOpenResult {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the sockets on port (0: any free port, the same for every family).
  virtual Result<BindOpenResult> Open(uint16_t port) = 0;
  // Closes the sockets and wakes the receive functions; harmless when closed.
  virtual Error Close() = 0;
  // Marks outgoing packets (SO_MARK) where the platform has such a thing.
  virtual Error SetMark(uint32_t mark) = 0;
  // Sends every buffer as one datagram to ep.
  virtual Error Send(std::span<const ByteView> bufs, const Endpoint& ep) = 0;
  virtual Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  // The most datagrams one receive or send call handles.
  virtual size_t BatchSize() const = 0;
};

// The default layer: one IPv4 and one IPv6 socket with recvmmsg and sendmmsg.
std::unique_ptr<Bind> NewUdpBind();

}  // namespace qv::wireguard
