// The tunnel interface under the device: IP packets in and out, in batches.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv::wireguard {

inline constexpr uint32_t kDefaultMtu = 1280;

class Tun {
 public:
  virtual ~Tun() = default;
  // Blocks until at least one packet is available; fills bufs[i] and sizes[i], returns the
  // count. Ends with Error::Closed() once Close is called.
  virtual Result<size_t> Read(std::span<const MutableByteView> bufs, std::span<size_t> sizes) = 0;
  // Writes each packet; a packet the system refuses is dropped, not retried.
  virtual Error Write(std::span<const ByteView> packets) = 0;
  virtual std::string Name() const = 0;
  virtual uint32_t Mtu() const = 0;
  virtual size_t BatchSize() const = 0;
  virtual Error Close() = 0;
};

// A Linux /dev/net/tun interface (IFF_TUN, IFF_NO_PI) with the given name and MTU.
Result<std::unique_ptr<Tun>> CreateLinuxTun(std::string_view name, uint32_t mtu = kDefaultMtu);

}  // namespace qv::wireguard
