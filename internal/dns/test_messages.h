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

// Hostile but well-formed queries, for the parser's cost bounds.

// The largest payload a UDP datagram carries over IPv4.
inline constexpr size_t kMaxUDPPayload4 = 65507;

// n questions: "ab.cd" A IN, then each later one only a compression pointer to the question
// before it, or to the last one a pointer's 14 bits still reach. A reader that follows every
// question's pointers walks the chain again for each: n = 10,915 fills kMaxUDPPayload4.
inline Bytes ChainedQuestions(uint16_t n) {
  Bytes b;
  Put16(b, 0xC0DE);
  Put16(b, kFlagRD);
  Put16(b, n);
  for (int i = 0; i < 3; ++i) Put16(b, 0);
  const Bytes first = WireName("ab.cd");
  b.insert(b.end(), first.begin(), first.end());
  Put16(b, kTypeA);
  Put16(b, kClassIN);
  size_t target = kHeaderSize;
  for (uint16_t i = 1; i < n; ++i) {
    const size_t at = b.size();
    Put16(b, static_cast<uint16_t>(0xC000 | target));
    Put16(b, kTypeA);
    Put16(b, kClassIN);
    if (at <= 0x3FFF) target = at;
  }
  return b;
}

// A query "ab.cd" A IN whose additional section holds a carrier record (root name, type NULL)
// whose data is a run of compression pointers, the first to the question's name and each later
// one to the one before it; then `records` records named by a pointer to the end of that run,
// so each such name follows `hops` pointers. The last of them is an OPT record with UDP size
// 4096, the others are empty A records.
inline Bytes PointerChainRecords(size_t hops, size_t records) {
  Bytes b;
  Put16(b, 0xC0DE);
  Put16(b, kFlagRD);
  Put16(b, 1);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, static_cast<uint16_t>(1 + records));
  const Bytes name = WireName("ab.cd");
  b.insert(b.end(), name.begin(), name.end());
  Put16(b, kTypeA);
  Put16(b, kClassIN);
  b.push_back(0);
  Put16(b, 10);  // NULL
  Put16(b, kClassIN);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, static_cast<uint16_t>(2 * (hops - 1)));
  size_t target = kHeaderSize;
  for (size_t i = 1; i < hops; ++i) {
    const size_t at = b.size();
    Put16(b, static_cast<uint16_t>(0xC000 | target));
    target = at;
  }
  for (size_t i = 0; i < records; ++i) {
    const bool opt = i + 1 == records;
    Put16(b, static_cast<uint16_t>(0xC000 | target));
    Put16(b, opt ? kTypeOPT : kTypeA);
    Put16(b, opt ? 4096 : kClassIN);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, 0);
  }
  return b;
}

// A query "ab.cd" A IN with `records` additional records named by the root: empty A records,
// the last an OPT record with UDP size 4096.
inline Bytes RootRecords(size_t records) {
  Bytes b = MakeQuery(0xC0DE, "ab.cd", kTypeA);
  b[10] = static_cast<uint8_t>(records >> 8);
  b[11] = static_cast<uint8_t>(records);
  for (size_t i = 0; i < records; ++i) {
    const bool opt = i + 1 == records;
    b.push_back(0);
    Put16(b, opt ? kTypeOPT : kTypeA);
    Put16(b, opt ? 4096 : kClassIN);
    for (int j = 0; j < 3; ++j) Put16(b, 0);
  }
  return b;
}

inline uint16_t Flags(ByteView m) { return static_cast<uint16_t>((m[2] << 8) | m[3]); }
inline uint16_t Count(ByteView m, int i) {
  return static_cast<uint16_t>((m[4 + 2 * i] << 8) | m[5 + 2 * i]);
}
inline uint16_t Id(ByteView m) { return static_cast<uint16_t>((m[0] << 8) | m[1]); }

}  // namespace qv::dns::testing
