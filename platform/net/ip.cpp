#include "platform/net/ip.h"

#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"

namespace qv::net {

bool IsValidZone(std::string_view zone) { return ValidInterfaceName(zone); }

namespace {

// The mapped layout has the upper 64 bits zero and 0xffff just above the low 32 bits. From4,
// Is4In6 and the +96 mask offsets all depend on it.
constexpr uint64_t kV4MappedHi = 0;
constexpr uint64_t kV4MappedLoPrefix = 0x0000ffff00000000ull;

Error AddrError(std::string_view s, std::string_view why) {
  return Error::New(StrCat("ParseAddr(\"", s, "\"): ", why));
}

// Parses dotted decimal; on failure sets why.
bool Parse4(std::string_view s, uint8_t out[4], const char** why) {
  int pos = 0;
  int val = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A leading zero would be read as octal by some parsers and as decimal by others.
      if (digits == 1 && val == 0) {
        *why = "IPv4 field has octet with leading zero";
        return false;
      }
      val = val * 10 + (c - '0');
      ++digits;
      // The check runs after every digit, so val never exceeds 2559 and can't overflow.
      if (val > 255) {
        *why = "IPv4 field has value >255";
        return false;
      }
    } else if (c == '.') {
      // Rejects a leading dot, a trailing dot and two dots in a row.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        *why = "IPv4 field must have at least one digit";
        return false;
      }
      if (pos == 3) {
        *why = "IPv4 address too long";
        return false;
      }
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      *why = "unexpected character";
      return false;
    }
  }
  if (pos < 3 || digits == 0) {
    *why = "IPv4 address too short";
    return false;
  }
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip with 16 bytes from left to right: i counts the bytes written, and ellipsis records the
// byte offset where "::" stood. At the end, the bytes written after the ellipsis slide to the end
// and the gap is zeroed. Example: for "1::2", field 1 goes to bytes 0-1, ellipsis is 2, field 2
// goes to bytes 2-3 and i is 4. With n = 12, bytes 2-3 move to 14-15 and bytes 2-13 become zero.
bool Parse6(std::string_view s, uint8_t ip[16], std::string* zone, const char** why) {
  // The zone is split off and checked first, so "fe80::1%" or a zone with disallowed characters
  // fails before the address is read.
  if (size_t z = s.find('%'); z != std::string_view::npos) {
    std::string_view text = s.substr(z + 1);
    s = s.substr(0, z);
    if (text.empty()) {
      *why = "zone must be a non-empty string";
      return false;
    }
    if (!IsValidZone(text)) {
      *why = "zone must be an interface name or index ([A-Za-z0-9._-], at most 15 characters)";
      return false;
    }
    *zone = std::string(text);
  }
  std::memset(ip, 0, 16);
  int ellipsis = -1;
  int i = 0;
  // A leading "::" is handled here because the loop expects every field to start with a hex digit.
  // "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size()) {
      int v = HexVal(s[off]);
      if (v < 0) break;
      // Reaching a fifth hex digit fails, so acc never holds more than 16 bits.
      if (off >= 4) {
        *why = "each colon-separated field must have at most 4 hex digits";
        return false;
      }
      acc = acc * 16 + static_cast<uint32_t>(v);
      ++off;
    }
    if (off == 0) {
      *why = "each colon-separated field must have at least one digit";
      return false;
    }
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        *why = "embedded IPv4 address must replace the final 2 fields of the address";
        return false;
      }
      if (i + 4 > 16) {
        *why = "too many hex fields to fit an embedded IPv4 at the end of the address";
        return false;
      }
      const char* why4 = nullptr;
      if (!Parse4(s, ip + i, &why4)) {
        *why = why4;
        return false;
      }
      i += 4;
      // Parse4 consumed the rest, so s is cleared and the trailing-garbage check passes.
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') {
      *why = "unexpected character, want colon";
      return false;
    }
    // A lone trailing colon, as in "1:", is an error. "1::" instead reaches the ellipsis branch
    // below.
    if (s.size() == 1) {
      *why = "colon must be followed by more characters";
      return false;
    }
    s.remove_prefix(1);
    // A colon right after the separator colon marks "::". Only one is allowed, and ellipsis
    // records how many bytes came before it.
    if (s[0] == ':') {
      if (ellipsis >= 0) {
        *why = "multiple :: in address";
        return false;
      }
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) {
    *why = "trailing garbage after address";
    return false;
  }
  // With i == 16, a "::" would stand for no zero fields, so "1:2:3:4:5:6:7::8" fails. With i < 16,
  // a "::" is required to fill the gap.
  if (i < 16) {
    if (ellipsis < 0) {
      *why = "address string too short";
      return false;
    }
    // The copy runs from the high end down, so moved bytes never overwrite bytes that are still
    // waiting to move.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    *why = "the :: must expand to at least one field of zeros";
    return false;
  }
  return true;
}

void Append4(std::string& out, uint32_t v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (v >> 24) & 0xff, (v >> 16) & 0xff,
                        (v >> 8) & 0xff, v & 0xff);
  out.append(buf, static_cast<size_t>(n));
}

// Mask of the top `bits` of 128, as two halves.
void Mask128(int bits, uint64_t& hi, uint64_t& lo) {
  // A length of 64 gets its own case because shifting a 64-bit value by 64 is undefined. Example:
  // IPv4 /20 arrives as 116, giving hi all ones and lo with its top 52 bits set. Values outside
  // 0..128 clamp to the empty or the full mask.
  if (bits <= 0) {
    hi = lo = 0;
  } else if (bits < 64) {
    hi = ~0ull << (64 - bits);
    lo = 0;
  } else if (bits == 64) {
    hi = ~0ull;
    lo = 0;
  } else if (bits < 128) {
    hi = ~0ull;
    lo = ~0ull << (128 - bits);
  } else {
    hi = lo = ~0ull;
  }
}

// Used by the MustParse forms: prints the parse error and aborts the process.
[[noreturn]] void Die(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  std::abort();
}

}  // namespace

IPAddr IPAddr::From4(std::array<uint8_t, 4> b) {
  IPAddr a;
  a.kind_ = Kind::k4;
  a.hi_ = kV4MappedHi;
  a.lo_ = kV4MappedLoPrefix | (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) |
          (uint64_t{b[2]} << 8) | uint64_t{b[3]};
  return a;
}

// Packs the bytes big-endian, b[0] into the top byte of hi_ and b[15] into the bottom byte of lo_.
// The kind is k6 even for a mapped address; Unmap converts those.
IPAddr IPAddr::From16(std::array<uint8_t, 16> b) {
  IPAddr a;
  a.kind_ = Kind::k6;
  for (int i = 0; i < 8; ++i) a.hi_ = (a.hi_ << 8) | b[i];
  for (int i = 8; i < 16; ++i) a.lo_ = (a.lo_ << 8) | b[i];
  return a;
}

// Any length other than 4 or 16 yields the invalid address.
IPAddr IPAddr::FromSlice(const uint8_t* p, size_t n) {
  if (n == 4) return From4({p[0], p[1], p[2], p[3]});
  if (n == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return From16(b);
  }
  return IPAddr();
}

IPAddr IPAddr::IPv6Loopback() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

IPAddr IPAddr::MustParse(std::string_view s) {
  auto r = ParseAddr(s);
  if (!r.ok()) Die(r.error());
  return *r;
}

// True only for an IPv6-kind value in ::ffff:0:0/96. An IPv4-kind address never qualifies, even
// though its bits match.
bool IPAddr::Is4In6() const { return kind_ == Kind::k6 && hi_ == 0 && (lo_ >> 32) == 0xffff; }

// The bits already have the IPv4 layout, so only the kind changes. The zone is not copied over.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr a;
  a.kind_ = Kind::k4;
  a.hi_ = hi_;
  a.lo_ = lo_;
  return a;
}

int IPAddr::BitLen() const {
  switch (kind_) {
    case Kind::k4:
      return 32;
    case Kind::k6:
      return 128;
    default:
      return 0;
  }
}

// Zones apply only to IPv6-kind values. The zone is cut at a NUL and at the size of zone_, and the
// buffer is zeroed first. A zone of full size therefore has no terminator, which ZoneSize allows
// for.
IPAddr IPAddr::WithZone(std::string_view zone) const {
  if (kind_ != Kind::k6) return *this;
  IPAddr a = *this;
  zone = zone.substr(0, std::min(zone.find('\0'), sizeof a.zone_));
  std::memset(a.zone_, 0, sizeof a.zone_);
  std::memcpy(a.zone_, zone.data(), zone.size());
  return a;
}

size_t IPAddr::ZoneSize() const {
  const void* end = std::memchr(zone_, 0, sizeof zone_);
  return end == nullptr ? sizeof zone_ : static_cast<size_t>(static_cast<const char*>(end) - zone_);
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return ((a.lo_ >> 24) & 0xff) == 127;
  if (a.Is6()) return a.hi_ == 0 && a.lo_ == 1;
  return false;
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return ((a.lo_ >> 28) & 0xf) == 0xe;
  if (a.Is6()) return (a.hi_ >> 56) == 0xff;
  return false;
}

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  if (a.Is4()) {
    uint32_t v = static_cast<uint32_t>(a.lo_);
    // The shifts compare the top 8, 12 and 16 bits, giving 10/8, 172.16/12 and 192.168/16. For
    // IPv6 the top 7 bits are matched against fc00::/7.
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168);
  }
  if (a.Is6()) return (a.hi_ >> 57) == (0xfc >> 1);
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return (static_cast<uint32_t>(a.lo_) >> 16) == ((169u << 8) | 254);
  // Shifting by 54 compares the top 10 bits, matching fe80::/10.
  if (a.Is6()) return (a.hi_ >> 54) == (0xfe80 >> 6);
  return false;
}

bool IPAddr::IsLinkLocalMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return (static_cast<uint32_t>(a.lo_) >> 8) == ((224u << 16) | 0);
  if (a.Is6()) return (a.hi_ >> 48) == 0xff02;
  return false;
}

bool IPAddr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && (hi_ >> 48) == 0xff01;
}

bool IPAddr::IsUnspecified() const {
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

// Excludes invalid, unspecified, IPv4 broadcast, loopback, multicast and link-local unicast
// addresses. Private addresses still count as global unicast.
bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  IPAddr a = Unmap();
  if (a.Is4() && (a == IPv4Unspecified() || a == From4({255, 255, 255, 255}))) return false;
  return a != IPv6Unspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

// For IPv4, all ones in the low 32 bits returns invalid before the add could carry into the mapped
// prefix. For IPv6, a carry moves from lo_ into hi_: ::ffff:ffff:ffff:ffff plus one sets lo_ to 0
// and hi_ to 1. A wrap of all 128 bits to zero returns invalid.
IPAddr IPAddr::Next() const {
  if (!IsValid()) return IPAddr();
  IPAddr a = *this;
  if (Is4()) {
    if (static_cast<uint32_t>(lo_) == 0xffffffffu) return IPAddr();
    a.lo_ = lo_ + 1;
    return a;
  }
  a.lo_ = lo_ + 1;
  if (a.lo_ == 0) a.hi_ = hi_ + 1;
  if (a.hi_ == 0 && a.lo_ == 0) return IPAddr();
  return a;
}

IPAddr IPAddr::Prev() const {
  if (!IsValid()) return IPAddr();
  IPAddr a = *this;
  if (Is4()) {
    if (static_cast<uint32_t>(lo_) == 0) return IPAddr();
    a.lo_ = lo_ - 1;
    return a;
  }
  if (hi_ == 0 && lo_ == 0) return IPAddr();
  a.lo_ = lo_ - 1;
  if (lo_ == 0) a.hi_ = hi_ - 1;
  return a;
}

std::array<uint8_t, 4> IPAddr::As4() const {
  uint32_t v = static_cast<uint32_t>(lo_);
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::array<uint8_t, 16> IPAddr::As16() const {
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(hi_ >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(lo_ >> (56 - 8 * i));
  return b;
}

Result<IPPrefix> IPAddr::Prefix(int bits) const {
  if (!IsValid()) return Error::New("netip: prefix of invalid IP");
  if (bits < 0) return Error::New("netip: negative prefix length");
  if (bits > BitLen()) {
    return Error::New(StrCat("netip: prefix length ", bits, " too large for IPv", Is4() ? 4 : 6));
  }
  return IPPrefix(WithZone(""), bits).Masked();
}

// An IPv4 kind prints dotted decimal. A mapped IPv6 prints as "::ffff:" followed by dotted
// decimal. Any other IPv6 prints eight hex fields with one zero run compressed.
std::string IPAddr::String() const {
  std::string out;
  switch (kind_) {
    case Kind::kInvalid:
      return "invalid IP";
    case Kind::k4:
      Append4(out, static_cast<uint32_t>(lo_));
      return out;
    case Kind::k6:
      break;
  }
  if (Is4In6()) {
    out = "::ffff:";
    Append4(out, static_cast<uint32_t>(lo_));
  } else {
    uint16_t f[8];
    for (int i = 0; i < 4; ++i) f[i] = static_cast<uint16_t>(hi_ >> (48 - 16 * i));
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint16_t>(lo_ >> (48 - 16 * i));
    // RFC 5952 4.2: compress the first longest run of two or more zero fields.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (f[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && f[j] == 0) ++j;
      // A strict comparison keeps the first of several equal runs, and a single zero field is
      // never compressed. Example: 1:0:0:2:0:0:0:3 prints as 1:0:0:2::3.
      if (j - i > best_len && j - i >= 2) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    char buf[8];
    for (int i = 0; i < 8; ++i) {
      // At the run, "::" is written and i skips past it. The next field then sees a trailing ':'
      // and adds no separator of its own.
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      int n = std::snprintf(buf, sizeof buf, "%x", f[i]);
      out.append(buf, static_cast<size_t>(n));
    }
  }
  if (zone_[0] != 0) {
    out += '%';
    out += Zone();
  }
  return out;
}

// Orders by family first (IPv4 before IPv6), then by the 128 bits, then by zone text. An IPv4
// address and its mapped IPv6 form are therefore unequal.
std::strong_ordering IPAddr::operator<=>(const IPAddr& o) const {
  if (auto c = BitLen() <=> o.BitLen(); c != 0) return c;
  if (auto c = hi_ <=> o.hi_; c != 0) return c;
  if (auto c = lo_ <=> o.lo_; c != 0) return c;
  return Zone() <=> o.Zone();
}

Result<IPAddr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      uint8_t b[4];
      const char* why = nullptr;
      if (!Parse4(s, b, &why)) return AddrError(s, why);
      return IPAddr::From4({b[0], b[1], b[2], b[3]});
    }
    if (c == ':') {
      uint8_t b[16];
      std::string zone;
      const char* why = nullptr;
      if (!Parse6(s, b, &zone, &why)) return AddrError(s, why);
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), b, 16);
      return IPAddr::From16(a).WithZone(zone);
    }
    if (c == '%') return AddrError(s, "missing IPv6 address");
  }
  return AddrError(s, "unable to parse IP");
}

// Bad input leaves the default, invalid prefix. The zone is stripped, but the host bits are kept
// until Masked clears them.
IPPrefix::IPPrefix(IPAddr addr, int bits) {
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = addr.WithZone("");
  bits_ = bits;
}

IPPrefix IPPrefix::MustParse(std::string_view s) {
  auto r = ParsePrefix(s);
  if (!r.ok()) Die(r.error());
  return *r;
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return IPPrefix();
  uint64_t mh, ml;
  // The +96 aligns an IPv4 length with the mapped layout, so /24 becomes a 120-bit mask over the
  // stored 128 bits.
  Mask128(bits_ + (addr_.Is4() ? 96 : 0), mh, ml);
  return IPPrefix(IPAddr(addr_.hi_ & mh, addr_.lo_ & ml, addr_.kind_), bits_);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || !ip.Zone().empty()) return false;
  if (ip.BitLen() != addr_.BitLen()) return false;
  uint64_t mh, ml;
  Mask128(bits_ + (addr_.Is4() ? 96 : 0), mh, ml);
  return ((ip.hi() ^ addr_.hi()) & mh) == 0 && ((ip.lo() ^ addr_.lo()) & ml) == 0;
}

bool IPPrefix::Overlaps(const IPPrefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  int bits = std::min(bits_, o.bits_);
  uint64_t mh, ml;
  Mask128(bits + (addr_.Is4() ? 96 : 0), mh, ml);
  return ((o.addr_.hi() ^ addr_.hi()) & mh) == 0 && ((o.addr_.lo() ^ addr_.lo()) & ml) == 0;
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return StrCat(addr_.String(), "/", bits_);
}

std::strong_ordering IPPrefix::operator<=>(const IPPrefix& o) const {
  if (auto c = addr_ <=> o.addr_; c != 0) return c;
  return bits_ <=> o.bits_;
}

Result<IPPrefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error::New(StrCat("ParsePrefix(\"", s, "\"): ", why));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr.ok()) return fail(addr.error().message());
  if (!addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bs = s.substr(slash + 1);
  // Rejects "/08" and "/00" while still allowing "/0". Three digits are enough for 128.
  if (bs.empty() || bs.size() > 3 || (bs.size() > 1 && bs[0] == '0')) {
    return fail("bad bits after slash: \"" + std::string(bs) + "\"");
  }
  int bits = 0;
  for (char c : bs) {
    if (c < '0' || c > '9') return fail("bad bits after slash: \"" + std::string(bs) + "\"");
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return fail("prefix length out of range");
  return IPPrefix(*addr, bits);
}

AddrPort AddrPort::MustParse(std::string_view s) {
  auto r = ParseAddrPort(s);
  if (!r.ok()) Die(r.error());
  return *r;
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  // IPv6 is bracketed so the port's colon is unambiguous, as in [::1]:80.
  if (addr_.Is4()) return StrCat(addr_.String(), ":", port_);
  return StrCat("[", addr_.String(), "]:", port_);
}

// Returns the length used, or 0 for an invalid address. With v4_mapped set, an IPv4 address is
// written in its mapped form into a sockaddr_in6.
socklen_t AddrPort::ToSockaddr(sockaddr_storage& ss, bool v4_mapped) const {
  std::memset(&ss, 0, sizeof ss);
  if (addr_.Is4() && !v4_mapped) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    auto b = addr_.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (!addr_.IsValid()) return 0;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port_);
  auto b = addr_.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  // The zone becomes the scope id, tried first as an interface name and then as a decimal index.
  // If neither works, the scope id stays 0.
  if (!addr_.Zone().empty()) {
    char zone[kMaxZoneLength + 1] = {};
    addr_.Zone().copy(zone, kMaxZoneLength);
    unsigned idx = if_nametoindex(zone);
    if (idx == 0) {
      // A numeric zone names the interface index directly.
      char* end = nullptr;
      unsigned long v = std::strtoul(zone, &end, 10);
      if (end != nullptr && *end == '\0') idx = static_cast<unsigned>(v);
    }
    sin6->sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

// An address of another family, or one too short for its family, gives the default AddrPort.
AddrPort AddrPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return AddrPort();
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return AddrPort(IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4),
                    ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IPAddr a = IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16);
    if (sin6->sin6_scope_id != 0) {
      // Remember the last name per thread: link-local peers would otherwise cost an ioctl per
      // datagram. A renamed interface is seen once the thread meets another index.
      thread_local unsigned cached_index = 0;
      thread_local char cached_name[IF_NAMESIZE];
      // The cache is thread_local, so threads share nothing. It is refreshed only when the index
      // differs from the last one this thread saw.
      if (sin6->sin6_scope_id != cached_index) {
        // A name that would not parse back as a zone (Linux allows '%' or ']' in one) is
        // given as its index instead.
        if (if_indextoname(sin6->sin6_scope_id, cached_name) == nullptr ||
            !IsValidZone(cached_name)) {
          std::snprintf(cached_name, sizeof cached_name, "%u", sin6->sin6_scope_id);
        }
        cached_index = sin6->sin6_scope_id;
      }
      a = a.WithZone(cached_name);
    }
    return AddrPort(std::move(a), ntohs(sin6->sin6_port));
  }
  return AddrPort();
}

// Accepts 1 to 5 decimal digits with a value of at most 65535. Leading zeros are allowed, so
// "0080" is 80.
Result<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return Error::New(StrCat("invalid port \"", s, "\""));
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error::New(StrCat("invalid port \"", s, "\""));
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return Error::New(StrCat("invalid port \"", s, "\""));
  return static_cast<uint16_t>(v);
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error::New(StrCat("ParseAddrPort(\"", s, "\"): ", why));
  };
  // Splitting at the last ':' leaves IPv6 colons with the address. Brackets are required for IPv6
  // and refused for IPv4, so "::1:80" fails while "[::1]:80" parses.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (port.empty()) return fail("no port");
  bool bracketed = false;
  if (!ip.empty() && ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return fail("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }
  auto addr = ParseAddr(ip);
  if (!addr.ok()) return fail(addr.error().message());
  if (bracketed && addr->Is4()) return fail("square brackets can only be used with IPv6 addresses");
  if (!bracketed && addr->Is6())
    return fail("IPv6 addresses must be surrounded by square brackets");
  auto p = ParsePort(port);
  if (!p.ok()) return fail(p.error().message());
  return AddrPort(*addr, *p);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) { return Error::New(StrCat("address ", s, ": ", why)); };
  // Unlike ParseAddrPort, this does not parse the host and allows an empty host or port.
  // "[::1]:80" gives ("::1", "80"), and "a:b:c" fails with too many colons.
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(s[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Stray brackets are errors anywhere past the ones already matched; j and k start each search
  // after them.
  if (s.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(s.substr(i + 1))};
}

// Any host containing ':' is bracketed, so IPv6 literals survive a round trip through
// SplitHostPort.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return StrCat("[", host, "]:", port);
  return StrCat(host, ":", port);
}

}  // namespace qv::net

namespace {
size_t Mix(size_t h, uint64_t v) {
  // 64-bit variant of boost::hash_combine's constant.
  return h ^ (std::hash<uint64_t>()(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}
}  // namespace

// The bit length is mixed in as well, so an IPv4 address and its mapped IPv6 form hash apart, just
// as they compare unequal. The zone is mixed in only when it is set.
size_t std::hash<qv::net::IPAddr>::operator()(const qv::net::IPAddr& a) const noexcept {
  size_t h = Mix(0, a.hi());
  h = Mix(h, a.lo());
  h = Mix(h, static_cast<uint64_t>(a.BitLen()));
  if (!a.Zone().empty()) h = Mix(h, std::hash<std::string_view>()(a.Zone()));
  return h;
}

size_t std::hash<qv::net::IPPrefix>::operator()(const qv::net::IPPrefix& p) const noexcept {
  return Mix(std::hash<qv::net::IPAddr>()(p.Addr()), static_cast<uint64_t>(p.Bits() + 1));
}

size_t std::hash<qv::net::AddrPort>::operator()(const qv::net::AddrPort& a) const noexcept {
  return Mix(std::hash<qv::net::IPAddr>()(a.Addr()), a.Port());
}
