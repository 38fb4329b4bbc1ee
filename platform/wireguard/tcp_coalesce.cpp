#include "platform/wireguard/tcp_coalesce.h"

#include <bit>
#include <cstring>

namespace qv::wireguard {
namespace {

constexpr size_t kMaxIpPacket = 65535;

// The layout of a packet that may be joined with others, or nullopt-like zero lengths.
struct Segment {
  bool ok = false;
  bool v6 = false;
  size_t ip_len = 0;   // IP header length
  size_t tcp_len = 0;  // TCP header length
  size_t payload = 0;
  uint8_t flags = 0;
};

Segment Inspect(ByteView p) {
  Segment s;
  if (p.size() < 20) return s;
  if (p[0] == 0x45) {  // IPv4 without options
    if (p[9] != 6 || Be16(&p[2]) != p.size()) return s;
    if ((Be16(&p[6]) & 0x3fff) != 0) return s;  // a fragment
    s.ip_len = 20;
  } else if ((p[0] >> 4) == 6) {
    // IPv6 with TCP right after the fixed header (extension headers are left alone).
    if (p.size() < 40 || p[6] != 6 || Be16(&p[4]) + size_t{40} != p.size()) return s;
    s.v6 = true;
    s.ip_len = 40;
  } else {
    return s;
  }
  if (p.size() < s.ip_len + 20) return s;
  const uint8_t* tcp = p.data() + s.ip_len;
  s.tcp_len = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (s.tcp_len < 20 || s.ip_len + s.tcp_len >= p.size()) return s;  // no payload
  s.flags = tcp[13];
  // Only plain data segments: anything with SYN, FIN, RST, URG, ECE or CWR stays alone.
  if ((s.flags & ~(kTcpAck | kTcpPsh)) != 0 || !(s.flags & kTcpAck)) return s;
  s.payload = p.size() - s.ip_len - s.tcp_len;
  s.ok = true;
  return s;
}

// True when q may follow p (and first) in one joined packet.
bool CanFollow(ByteView first, const Segment& fs, ByteView p, const Segment& ps, ByteView q,
               const Segment& qs, size_t total) {
  if (!qs.ok || qs.v6 != fs.v6 || qs.tcp_len != fs.tcp_len) return false;
  if (ps.flags & kTcpPsh) return false;  // a push ends a burst
  if (ps.payload != fs.payload || qs.payload > fs.payload) return false;
  if (total + qs.payload > kMaxIpPacket) return false;
  if (!fs.v6) {
    // TOS, flags (DF), TTL, protocol and addresses equal; identifiers consecutive.
    if (first[1] != q[1] || first[6] != q[6] || first[8] != q[8] ||
        std::memcmp(&first[12], &q[12], 8) != 0) {
      return false;
    }
    if (static_cast<uint16_t>(Be16(&p[4]) + 1) != Be16(&q[4])) return false;
  } else {
    // Traffic class, flow label, next header, hop limit and addresses equal.
    if (std::memcmp(&first[0], &q[0], 4) != 0 || first[6] != q[6] || first[7] != q[7] ||
        std::memcmp(&first[8], &q[8], 32) != 0) {
      return false;
    }
  }
  const uint8_t* ft = first.data() + fs.ip_len;
  const uint8_t* pt = p.data() + ps.ip_len;
  const uint8_t* qt = q.data() + qs.ip_len;
  // Ports, acknowledgement, window and options equal; flags equal but for PSH.
  if (std::memcmp(ft, qt, 4) != 0 || std::memcmp(ft + 8, qt + 8, 4) != 0 ||
      std::memcmp(ft + 14, qt + 14, 2) != 0 ||
      std::memcmp(ft + 20, qt + 20, fs.tcp_len - 20) != 0) {
    return false;
  }
  if ((ft[13] & ~kTcpPsh) != (qt[13] & ~kTcpPsh)) return false;
  // In sequence.
  return Be32(pt + 4) + static_cast<uint32_t>(ps.payload) == Be32(qt + 4);
}

}  // namespace

uint16_t Checksum16(ByteView data, uint32_t initial) {
  // The ones' complement sum does not depend on byte order: add native 32-bit words (a 64-bit
  // sum cannot overflow for any packet), fold, and swap once at the end where needed.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t sum = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    sum += uint64_t{w[0]} + w[1] + w[2] + w[3];
  }
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
  }
  if (n == 1) {
    uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, sizeof w);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint32_t folded = static_cast<uint32_t>(sum);
  if constexpr (std::endian::native == std::endian::little) {
    folded = (folded >> 8 | folded << 8) & 0xffff;
  }
  uint64_t total = uint64_t{folded} + initial;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<uint16_t>(total);
}

namespace {

// joinable, when given, says per packet whether it may be joined at all.
void Coalesce(std::span<const ByteView> packets, const uint8_t* joinable,
              std::vector<CoalescedGroup>& groups) {
  auto inspect = [&](size_t k) {
    if (joinable && !joinable[k]) return Segment{};
    return Inspect(packets[k]);
  };
  groups.clear();
  size_t i = 0;
  while (i < packets.size()) {
    CoalescedGroup g;
    g.first = i;
    ByteView first = packets[i];
    Segment fs = inspect(i);
    size_t j = i + 1;
    if (fs.ok) {
      size_t total = first.size();
      Segment ps = fs;
      while (j < packets.size() && j - i < kMaxCoalescedSegments) {
        Segment qs = inspect(j);
        if (!CanFollow(first, fs, packets[j - 1], ps, packets[j], qs, total)) break;
        total += qs.payload;
        ps = qs;
        ++j;
      }
      g.count = j - i;
      if (g.count > 1) {
        g.v6 = fs.v6;
        g.ip_header_len = fs.ip_len;
        g.header_len = fs.ip_len + fs.tcp_len;
        g.segment_size = static_cast<uint16_t>(fs.payload);
        g.total_len = total;
        std::memcpy(g.header.data(), first.data(), g.header_len);
        uint8_t* h = g.header.data();
        uint8_t* tcp = h + fs.ip_len;
        tcp[13] |= ps.flags & kTcpPsh;  // the last segment's push
        uint32_t tcp_len = static_cast<uint32_t>(total - fs.ip_len);
        uint32_t pseudo;
        if (!fs.v6) {
          PutBe16(h + 2, static_cast<uint16_t>(total));
          h[10] = h[11] = 0;
          PutBe16(h + 10, static_cast<uint16_t>(~Checksum16(ByteView(h, 20))));
          pseudo = Checksum16(ByteView(h + 12, 8), 6 + tcp_len);
        } else {
          PutBe16(h + 4, static_cast<uint16_t>(total - 40));
          pseudo = Checksum16(ByteView(h + 8, 32), 6 + (tcp_len >> 16) + (tcp_len & 0xffff));
        }
        // A partial checksum: the pseudo-header sum, which the system completes over the
        // segments it makes (the payload was authenticated by the tunnel already).
        PutBe16(tcp + 16, static_cast<uint16_t>(pseudo));
      }
    }
    groups.push_back(g);
    i = g.first + g.count;
  }
}

}  // namespace

void CoalesceTcp(std::span<const ByteView> packets, std::vector<CoalescedGroup>& groups) {
  Coalesce(packets, nullptr, groups);
}

void TcpCoalescer::Coalesce(std::span<const ByteView> packets,
                            std::vector<CoalescedGroup>& groups) {
  joinable_.assign(packets.size(), 0);
  for (size_t k = 0; k < packets.size(); ++k) {
    ByteView p = packets[k];
    Segment s = Inspect(p);
    if (!s.ok) continue;
    const uint8_t* tcp = p.data() + s.ip_len;
    std::array<uint8_t, 36> key{};
    size_t addr_len = s.v6 ? 32 : 8;
    std::memcpy(key.data(), p.data() + (s.v6 ? 8 : 12), addr_len);
    std::memcpy(key.data() + addr_len, tcp, 4);
    uint32_t hash = 2166136261u;  // FNV-1a
    for (uint8_t b : key) hash = (hash ^ b) * 16777619u;
    Flow& f = flows_[hash % kFlows];
    uint32_t seq = Be32(tcp + 4);
    uint32_t end = seq + static_cast<uint32_t>(s.payload);
    if (!f.used || f.v6 != s.v6 || f.key != key) {
      // A flow not seen (lately): taken as in sequence until it shows otherwise.
      f.used = true;
      f.v6 = s.v6;
      f.key = key;
      f.next_seq = end;
      f.in_sequence = kInSequenceToJoin;
    } else if (seq == f.next_seq) {
      f.next_seq = end;
      if (f.in_sequence < kInSequenceToJoin) ++f.in_sequence;
    } else {
      f.in_sequence = 0;
      // Sequence numbers wrap: the later of the two ends, compared as a signed distance.
      if (static_cast<int32_t>(end - f.next_seq) > 0) f.next_seq = end;
    }
    joinable_[k] = f.in_sequence >= kInSequenceToJoin;
  }
  wireguard::Coalesce(packets, joinable_.data(), groups);
}

}  // namespace qv::wireguard
