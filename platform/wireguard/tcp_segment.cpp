/*
 * Splits a large TCP packet back into segments of a given payload size, the reverse of the joining
 * in tcp_coalesce. PlanTcpSplit checks the IP and TCP headers and counts the segments.
 * WriteTcpSegment then builds segment k from the shared headers and its slice of payload,
 * rewriting lengths, IPv4 identifier, sequence number, flags and checksums. Each write needs a
 * plan made from the same bytes.
 */
#include "platform/wireguard/tcp_segment.h"

#include <algorithm>
#include <cstring>

#include "platform/wireguard/tcp_coalesce.h"

namespace qv::wireguard {

std::optional<TcpSplit> PlanTcpSplit(ByteView p, uint16_t segment_size) {
  TcpSplit s;
  if (segment_size == 0 || p.size() < 20) return std::nullopt;
  if (p[0] == 0x45) {
    if (p[9] != 6 || Be16(&p[2]) != p.size()) return std::nullopt;
    s.ip_len = 20;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40 || p[6] != 6 || Be16(&p[4]) + size_t{40} != p.size()) return std::nullopt;
    s.v6 = true;
    s.ip_len = 40;
  } else {
    return std::nullopt;
  }
  if (p.size() < s.ip_len + 20) return std::nullopt;
  size_t tcp_len = static_cast<size_t>(p[s.ip_len + 12] >> 4) * 4;
  if (tcp_len < 20 || s.ip_len + tcp_len > p.size()) return std::nullopt;
  s.header_len = s.ip_len + tcp_len;
  s.payload = p.size() - s.header_len;
  s.segment_size = segment_size;
  // Rounds up, and a packet with no payload still gives one segment: a payload of 7877 at 1300
  // gives 7.
  s.segments = std::max<size_t>(1, (s.payload + segment_size - 1) / segment_size);
  return s;
}

size_t WriteTcpSegment(ByteView p, const TcpSplit& s, size_t k, MutableByteView out) {
  size_t offset = k * s.segment_size;
  // The last chunk is what remains: with 7877 at 1300, segment 6 starts at offset 7800 and takes
  // 77 bytes.
  size_t chunk = std::min<size_t>(s.segment_size, s.payload - std::min(offset, s.payload));
  size_t len = s.header_len + chunk;
  if (out.size() < len || k >= s.segments) return 0;
  uint8_t* o = out.data();
  std::memcpy(o, p.data(), s.header_len);
  std::memcpy(o + s.header_len, p.data() + s.header_len + offset, chunk);
  uint8_t* tcp = o + s.ip_len;
  uint32_t tcp_total = static_cast<uint32_t>(len - s.ip_len);
  uint16_t pseudo;
  if (!s.v6) {
    PutBe16(o + 2, static_cast<uint16_t>(len));
    PutBe16(o + 4, static_cast<uint16_t>(Be16(p.data() + 4) + k));  // identifiers count up
    o[10] = o[11] = 0;
    PutBe16(o + 10, static_cast<uint16_t>(~Checksum16(ByteView(o, 20))));
    pseudo = Checksum16(ByteView(o + 12, 8), 6 + tcp_total);
  } else {
    PutBe16(o + 4, static_cast<uint16_t>(tcp_total));
    pseudo = Checksum16(ByteView(o + 8, 32), 6 + tcp_total);
  }
  PutBe32(tcp + 4, Be32(p.data() + s.ip_len + 4) + static_cast<uint32_t>(offset));
  // FIN and PSH belong to the last segment, CWR to the first.
  if (k + 1 < s.segments) tcp[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
  if (k > 0) tcp[13] &= static_cast<uint8_t>(~kTcpCwr);
  // The incoming checksum field is ignored; it is zeroed so the full checksum below covers this
  // segment alone.
  tcp[16] = tcp[17] = 0;
  PutBe16(tcp + 16, static_cast<uint16_t>(~Checksum16(ByteView(tcp, tcp_total), pseudo)));
  return len;
}

}  // namespace qv::wireguard
