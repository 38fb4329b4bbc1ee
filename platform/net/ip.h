// IP addresses, prefixes and address:port pairs as small values with exact text forms.
// An IPv4 address and its IPv4-mapped IPv6 form are different values unless Unmap() is
// called; IPv6 addresses may carry a zone ("fe80::1%eth0"). Text is RFC 5952 canonical.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/ascii.h"
#include "platform/base/result.h"

namespace qv::net {

// The longest zone accepted: an interface name (IFNAMSIZ less its NUL) or index.
inline constexpr size_t kMaxZoneLength = kMaxInterfaceNameLength;

class IPPrefix;

class IPAddr {
 public:
  // The zero value: not an address (IsValid() is false, text "invalid IP").
  IPAddr() = default;

  static IPAddr From4(std::array<uint8_t, 4> b);
  static IPAddr From16(std::array<uint8_t, 16> b);
  // 4 bytes give an IPv4 address, 16 an IPv6 one; other sizes the zero value.
  static IPAddr FromSlice(const uint8_t* p, size_t n);
  static IPAddr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static IPAddr IPv6Unspecified() { return From16({}); }
  static IPAddr IPv6Loopback();
  // Parses; aborts on bad text. For constants in code and tests only.
  static IPAddr MustParse(std::string_view s);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address (zone dropped); other addresses unchanged.
  IPAddr Unmap() const;
  // 0, 32 or 128.
  int BitLen() const;
  // Empty when there is none.
  std::string_view Zone() const { return {zone_, ZoneSize()}; }
  // With the zone replaced (an empty zone removes it); IPv4 addresses never carry one. The zone
  // is taken as given up to its first NUL, or its first kMaxZoneLength bytes: text from outside
  // goes through ParseAddr, which checks it.
  IPAddr WithZone(std::string_view zone) const;

  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsGlobalUnicast() const;
  bool IsUnspecified() const;

  // The next or previous address (zone kept); the zero value past either end.
  IPAddr Next() const;
  IPAddr Prev() const;

  std::array<uint8_t, 4> As4() const;    // requires Is4() or Is4In6()
  std::array<uint8_t, 16> As16() const;  // IPv4 addresses as their mapped form
  // The bits as one 128-bit number in two halves (IPv4 in the mapped layout).
  uint64_t hi() const { return hi_; }
  uint64_t lo() const { return lo_; }

  // The prefix of the given length containing this address (masked; zone dropped).
  Result<IPPrefix> Prefix(int bits) const;

  std::string String() const;

  // Orders by bit length (invalid, IPv4, IPv6), then value, then zone.
  std::strong_ordering operator<=>(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const = default;

 private:
  enum class Kind : uint8_t { kInvalid, k4, k6 };
  friend class IPPrefix;
  IPAddr(uint64_t hi, uint64_t lo, Kind kind) : hi_(hi), lo_(lo), kind_(kind) {}

  size_t ZoneSize() const;

  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  // A zone names an interface, so it fits in place: the address stays 32 bytes, allocates
  // nothing, and copies as plain bytes, which matters in tables of thousands of endpoints and
  // prefixes. The bytes after the zone are zero.
  char zone_[kMaxZoneLength] = {};
  Kind kind_ = Kind::kInvalid;
};

// "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0". IPv4 fields with leading zeros
// are refused, and so is a zone that IsValidZone refuses. The error names the text that failed.
Result<IPAddr> ParseAddr(std::string_view s);

// A zone names an interface or its index: 1 to 15 of [A-Za-z0-9._-]. Anything else could carry
// brackets, '%', line feeds or NULs into the texts addresses are written to (endpoints in a
// configuration text), so the parsers refuse it.
bool IsValidZone(std::string_view zone);

class IPPrefix {
 public:
  // The zero value: not a prefix.
  IPPrefix() = default;
  // addr with bits; the zero value when bits is out of range. The address is kept as given
  // (not masked) and its zone dropped.
  IPPrefix(IPAddr addr, int bits);
  static IPPrefix MustParse(std::string_view s);

  bool IsValid() const { return bits_ >= 0; }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The prefix with the host bits cleared.
  IPPrefix Masked() const;
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // Same family only: an IPv4 prefix does not contain an IPv4-mapped address, and an address
  // with a zone is in no prefix.
  bool Contains(const IPAddr& ip) const;
  bool Overlaps(const IPPrefix& o) const;

  std::string String() const;

  // Orders by address, then length.
  std::strong_ordering operator<=>(const IPPrefix& o) const;
  bool operator==(const IPPrefix& o) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// "10.0.0.0/8", "2001:db8::/32". Zones are refused; lengths with leading zeros are refused.
Result<IPPrefix> ParsePrefix(std::string_view s);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  static AddrPort MustParse(std::string_view s);

  bool IsValid() const { return addr_.IsValid(); }
  const IPAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80".
  std::string String() const;

  // To a sockaddr_in or sockaddr_in6; returns the length, 0 when invalid. With v4_mapped, an
  // IPv4 address is written as its mapped IPv6 form (for dual-stack IPv6 sockets).
  socklen_t ToSockaddr(sockaddr_storage& ss, bool v4_mapped = false) const;
  // From a sockaddr_in or sockaddr_in6 (zone from the scope id); the zero value otherwise.
  static AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);

  std::strong_ordering operator<=>(const AddrPort& o) const = default;
  bool operator==(const AddrPort& o) const = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

// "1.2.3.4:80", "[::1]:80". IPv6 addresses need brackets.
Result<AddrPort> ParseAddrPort(std::string_view s);

// Splits "host:port", "[host]:port" or "[fe80::1%eth0]:port" into host and port texts (no
// brackets); fails on a missing port or stray brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The inverse: brackets a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
// A port number in decimal, 0..65535.
Result<uint16_t> ParsePort(std::string_view s);

}  // namespace qv::net

template <>
struct std::hash<qv::net::IPAddr> {
  size_t operator()(const qv::net::IPAddr& a) const noexcept;
};
template <>
struct std::hash<qv::net::IPPrefix> {
  size_t operator()(const qv::net::IPPrefix& p) const noexcept;
};
template <>
struct std::hash<qv::net::AddrPort> {
  size_t operator()(const qv::net::AddrPort& a) const noexcept;
};
