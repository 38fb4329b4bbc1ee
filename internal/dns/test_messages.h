// Hand-built DNS messages for the tests of this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dns/message.h"
#include "platform/base/bytes.h"

namespace qv::dns::testing {

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The wire form of a dotted name whose labels hold no "." ("" and "." are the root).
inline Bytes WireName(std::string_view name) {
  Bytes out;
  while (!name.empty() && name != ".") {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

struct QueryOptions {
  uint16_t flags = kFlagRD;
  uint16_t qclass = kClassIN;
  std::optional<uint16_t> edns_size;  // adds an OPT record with this UDP size
  size_t edns_padding = 0;            // bytes of an EDNS padding option (RFC 7830)
};

// A query whose question name is given in its wire form.
inline QueryOptions WithFlags(uint16_t flags, uint16_t qclass = kClassIN) {
  QueryOptions o;
  o.flags = flags;
  o.qclass = qclass;
  return o;
}
inline QueryOptions WithEdns(std::optional<uint16_t> size, size_t padding = 0) {
  QueryOptions o;
  o.edns_size = size;
  o.edns_padding = padding;
  return o;
}

inline Bytes MakeQueryWire(uint16_t id, const Bytes& wire_name, uint16_t type,
                           const QueryOptions& o = {}) {
  Bytes b;
  Put16(b, id);
  Put16(b, o.flags);
  Put16(b, 1);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, o.edns_size ? 1 : 0);
  b.insert(b.end(), wire_name.begin(), wire_name.end());
  Put16(b, type);
  Put16(b, o.qclass);
  if (o.edns_size) {
    b.push_back(0);  // root name
    Put16(b, kTypeOPT);
    Put16(b, *o.edns_size);
    Put16(b, 0);
    Put16(b, 0);  // extended rcode, version, flags
    const size_t opts = o.edns_padding > 0 ? 4 + o.edns_padding : 0;
    Put16(b, static_cast<uint16_t>(opts));
    if (opts > 0) {
      Put16(b, 12);  // Padding
      Put16(b, static_cast<uint16_t>(o.edns_padding));
      b.insert(b.end(), o.edns_padding, 0);
    }
  }
  return b;
}

inline Bytes MakeQuery(uint16_t id, std::string_view name, uint16_t type,
                       const QueryOptions& o = {}) {
  return MakeQueryWire(id, WireName(name), type, o);
}

inline uint16_t Flags(ByteView m) { return static_cast<uint16_t>((m[2] << 8) | m[3]); }
inline uint16_t Count(ByteView m, int i) {
  return static_cast<uint16_t>((m[4 + 2 * i] << 8) | m[5 + 2 * i]);
}
inline uint16_t Id(ByteView m) { return static_cast<uint16_t>((m[0] << 8) | m[1]); }

}  // namespace qv::dns::testing
