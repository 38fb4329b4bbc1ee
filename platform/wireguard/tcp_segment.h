// Splitting a large TCP packet, as a tunnel with segmentation offload hands it over, into
// segments that each fit the path: headers copied and adjusted, checksums computed. The
// inverse of joining (tcp_coalesce.h). Works on plain bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/base/bytes.h"

namespace qv::wireguard {

struct TcpSplit {
  bool v6 = false;
  size_t ip_len = 0;      // IP header length
  size_t header_len = 0;  // IP and TCP headers
  size_t payload = 0;     // payload bytes of the whole packet
  size_t segments = 0;
  uint16_t segment_size = 0;
};

// How pkt (IPv4 without options or IPv6 with TCP next, lengths consistent) splits into
// segments of segment_size payload bytes; nullopt when it cannot.
std::optional<TcpSplit> PlanTcpSplit(ByteView pkt, uint16_t segment_size);

// Writes segment k of the plan into out (which must hold header_len + segment_size bytes)
// and returns its length.
size_t WriteTcpSegment(ByteView pkt, const TcpSplit& plan, size_t k, MutableByteView out);

}  // namespace qv::wireguard
