// Joining consecutive TCP segments of one flow into one large packet for the tunnel, so the
// system takes a burst in one write and one pass through its stack (generic receive offload
// done before the write). Works on plain bytes; the tunnel device does the I/O.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/bytes.h"

namespace qv::wireguard {

// Segments joined at most into one packet.
inline constexpr size_t kMaxCoalescedSegments = 64;

struct CoalescedGroup {
  size_t first = 0;  // index of the first packet
  size_t count = 1;  // packets [first, first + count); 1: write the packet as it is
  // When count > 1: the headers of the joined packet (the first segment's, with lengths,
  // IPv4 header checksum, PSH and the partial TCP checksum rewritten) and how to split it.
  std::array<uint8_t, 100> header{};
  size_t header_len = 0;  // IP and TCP headers
  size_t ip_header_len = 0;
  uint16_t segment_size = 0;  // payload bytes of every segment but possibly the last
  size_t total_len = 0;       // header_len plus every payload
  bool v6 = false;
};

// Splits packets, in order, into groups; each packet is in exactly one group.
void CoalesceTcp(std::span<const ByteView> packets, std::vector<CoalescedGroup>& groups);

// The ones' complement sum of data folded to 16 bits (not complemented).
uint16_t Checksum16(ByteView data, uint32_t initial = 0);

}  // namespace qv::wireguard
