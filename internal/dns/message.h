// The DNS wire format as the mesh name server needs it (RFC 1035, RFC 6891): the header, the
// question and the OPT record's UDP size of a message, and the replies the server builds.
// No I/O; every read is bounds-checked, so any byte string is safe to hand in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::dns {

inline constexpr size_t kHeaderSize = 12;
// RFC 1035 2.3.4: a label is at most 63 bytes, a name at most 255 bytes on the wire.
inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxName = 255;
// The largest datagram UDP can carry; queries and upstream replies are read into this much.
inline constexpr size_t kMaxMessage = 65535;
// What every client accepts over UDP without EDNS (RFC 1035 4.2.1).
inline constexpr size_t kMinUDPLimit = 512;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint16_t kRcodeNoError = 0;
inline constexpr uint16_t kRcodeServFail = 2;
inline constexpr uint16_t kRcodeNXDomain = 3;

// Bits of the header's flags word.
inline constexpr uint16_t kFlagQR = 0x8000;
inline constexpr uint16_t kMaskOpcode = 0x7800;
inline constexpr uint16_t kFlagAA = 0x0400;
inline constexpr uint16_t kFlagTC = 0x0200;
inline constexpr uint16_t kFlagRD = 0x0100;
inline constexpr uint16_t kFlagRA = 0x0080;
inline constexpr uint16_t kFlagAD = 0x0020;
inline constexpr uint16_t kFlagCD = 0x0010;
inline constexpr uint16_t kMaskRcode = 0x000F;

// TTL of every answer from the zone, in seconds.
inline constexpr uint32_t kZoneTTL = 300;

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;

  bool response() const { return (flags & kFlagQR) != 0; }
  uint16_t rcode() const { return flags & kMaskRcode; }
};

struct Question {
  // Text form: labels joined by ".", ending in "." (the root is "."); "." and "\" inside a
  // label are written "\." and "\\", bytes outside "!".."~" as "\DDD" (three decimal digits).
  // Different wire names thus never share a text form, apart from the letter case.
  std::string name;
  // The name's labels on the wire, uncompressed and in the case asked, ending in the root byte.
  Bytes wire_name;
  uint16_t type = 0;
  uint16_t qclass = 0;
};

struct Message {
  Header header;
  Question question;  // the only question
  // The UDP payload size of an OPT record in the additional section, when there is one.
  std::optional<uint16_t> udp_size;
};

// Parses the header and the question. Fails (with a "dns: " text) on a message under 12 bytes,
// with no question or more than one (refused before any name is read), with a label type other
// than 0 or a pointer (0x40 and 0x80 are refused), a name over 255 bytes, a pointer that does
// not point strictly before the name or pointer that led to it (so a chain of pointers cannot
// loop), a name that follows more than 127 pointers, or a type or class cut off by the end.
// The other sections are only searched for an OPT record, in their first 16 records and
// following at most 256 pointers in all; a defect there, or an OPT record past those bounds,
// leaves udp_size unset instead of failing.
Result<Message> ParseMessage(ByteView msg);

// The largest reply the client that sent query accepts over UDP: 512 bytes, or the OPT
// record's UDP size when that is larger.
size_t ClientUDPLimit(const Message& query);

// True when reply answers query: a response with the same ID and a question of the same
// type, class and name (ASCII letters compared without case, RFC 4343).
bool Answers(const Message& reply, const Message& query);

// An answer from the zone: the query's ID, QR and AA set, RA as given, opcode, TC, RD, AD and
// CD clear, the question as asked, and one record (name pointing at the question, class
// IN, TTL 300) when addr is set: A for an IPv4 address, AAAA for an IPv6 one.
Bytes BuildZoneReply(const Message& query, bool recursion_available, uint16_t rcode,
                     const std::optional<net::IPAddr>& addr);

// The query itself with QR set and RCODE 2, everything else unchanged.
Bytes BuildServFail(ByteView query);

// A reply too long for the client: its header with TC set and only its question, so the
// client knows to retry another way instead of reading a record cut in half.
Bytes BuildTruncated(const Message& reply);

}  // namespace qv::dns
