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

// TCP header flags (byte 13 of the header).
inline constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08,
                         kTcpAck = 0x10, kTcpCwr = 0x80;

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

// CoalesceTcp for a stream of batches that joins only flows lately arriving in sequence. On a
// path that reorders, a receiver acknowledges each segment it gets out of order, and the
// sender needs those acknowledgements to tell reordering from loss; one joined packet would
// turn several into one, and the sender retransmits what was only late. So once a flow has a
// segment out of sequence (a gap, or one from before), its segments are written one by one
// until kInSequenceToJoin have again come in sequence. Used by one writer at a time.
class TcpCoalescer {
 public:
  static constexpr uint32_t kInSequenceToJoin = 256;

  void Coalesce(std::span<const ByteView> packets, std::vector<CoalescedGroup>& groups);

 private:
  struct Flow {
    bool used = false;
    bool v6 = false;
    std::array<uint8_t, 36> key{};  // addresses, then ports
    uint32_t next_seq = 0;
    uint32_t in_sequence = 0;
  };
  static constexpr size_t kFlows = 256;  // direct-mapped; a collision forgets the older flow
  std::array<Flow, kFlows> flows_{};
  std::vector<uint8_t> joinable_;
};

// The ones' complement sum of data folded to 16 bits (not complemented).
uint16_t Checksum16(ByteView data, uint32_t initial = 0);

}  // namespace qv::wireguard
