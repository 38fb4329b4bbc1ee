#include "internal/dns/message.h"

#include <algorithm>
#include <array>

#include "platform/base/ascii.h"

namespace qv::dns {
namespace {

// A name is at most 255 bytes on the wire, so at most 127 labels: one that needs more pointers
// than that was built to make its reader work, not to be short.
constexpr size_t kMaxNamePointers = 127;
// What the search for the OPT record passes, at most, in the records after the question. A
// query carries a few records (the OPT record among the additional ones, before any signature),
// each named by the root or one pointer; without these a 64 KB query of thousands of records,
// each naming a 127-pointer chain, would take milliseconds to pass, and of empty ones tens of
// microseconds.
constexpr int kMaxSearchRecords = 16;
constexpr size_t kMaxSearchPointers = 256;

uint16_t Get16(ByteView b, size_t off) { return static_cast<uint16_t>((b[off] << 8) | b[off + 1]); }

void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

void PutHeader(Bytes& out, const Header& h) {
  Put16(out, h.id);
  Put16(out, h.flags);
  Put16(out, h.qdcount);
  Put16(out, h.ancount);
  Put16(out, h.nscount);
  Put16(out, h.arcount);
}

void AppendLabelText(std::string& out, ByteView label) {
  for (uint8_t c : label) {
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7E) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('.');
}

// Reads the name at off. Returns the offset just after it in the message (after the first
// pointer when it was compressed). text and wire, when given, receive its forms. Each pointer
// followed takes one from pointers_left; none left fails.
Result<size_t> ReadName(ByteView msg, size_t off, std::string* text, Bytes* wire,
                        size_t& pointers_left) {
  size_t pos = off;
  // Every pointer must point before this, which then moves down to the pointer's target:
  // targets strictly decrease, so following pointers always ends.
  size_t limit = off;
  std::optional<size_t> end;  // where the name ends in the message, once a pointer was taken
  size_t wire_len = 0;
  size_t pointers = 0;
  if (text != nullptr) text->clear();
  if (wire != nullptr) wire->clear();
  for (;;) {
    if (pos >= msg.size()) return Error::New("dns: name runs past the end of the message");
    const uint8_t len = msg[pos];
    switch (len & 0xC0) {
      case 0x00: {
        wire_len += 1 + len;
        if (wire_len > kMaxName) return Error::New("dns: name longer than 255 bytes");
        if (len == 0) {
          if (text != nullptr && text->empty()) text->push_back('.');
          if (wire != nullptr) wire->push_back(0);
          return end.value_or(pos + 1);
        }
        if (pos + 1 + len > msg.size()) {
          return Error::New("dns: label runs past the end of the message");
        }
        ByteView label = msg.subspan(pos + 1, len);
        if (text != nullptr) AppendLabelText(*text, label);
        if (wire != nullptr) {
          wire->push_back(len);
          wire->insert(wire->end(), label.begin(), label.end());
        }
        pos += 1 + len;
        break;
      }
      case 0xC0: {
        if (pos + 2 > msg.size())
          return Error::New("dns: pointer runs past the end of the message");
        const size_t target = static_cast<size_t>(Get16(msg, pos) & 0x3FFF);
        // Nothing but a name that came before can be pointed at; the header holds none.
        if (target >= limit || target < kHeaderSize) {
          return Error::New("dns: compression pointer does not point backwards into a name");
        }
        if (++pointers > kMaxNamePointers) {
          return Error::New("dns: name follows more than 127 compression pointers");
        }
        if (pointers_left == 0) return Error::New("dns: message has too many compression pointers");
        --pointers_left;
        if (!end) end = pos + 2;
        limit = target;
        pos = target;
        break;
      }
      default:
        // 0x40 (extended label types, RFC 6891 obsoleted them) and 0x80 are not defined.
        return Error::New("dns: unsupported label type");
    }
  }
}

// Skips one resource record at off; returns the offset after it and its type and class.
struct RecordHead {
  size_t next;
  uint16_t type;
  uint16_t rclass;
};
Result<RecordHead> SkipRecord(ByteView msg, size_t off, size_t& pointers_left) {
  QV_ASSIGN_OR_RETURN(size_t pos, ReadName(msg, off, nullptr, nullptr, pointers_left));
  if (pos + 10 > msg.size()) return Error::New("dns: record cut off");
  const uint16_t type = Get16(msg, pos);
  const uint16_t rclass = Get16(msg, pos + 2);
  const size_t rdlen = Get16(msg, pos + 8);
  if (pos + 10 + rdlen > msg.size()) return Error::New("dns: record data cut off");
  return RecordHead{pos + 10 + rdlen, type, rclass};
}

// The OPT record's UDP size, searched for in the records after the question, which ends at off.
std::optional<uint16_t> FindUDPSize(ByteView msg, const Header& h, size_t off) {
  size_t pointers_left = kMaxSearchPointers;
  const int records = std::min(h.ancount + h.nscount + h.arcount, kMaxSearchRecords);
  for (int i = 0; i < records; ++i) {
    auto rr = SkipRecord(msg, off, pointers_left);
    if (!rr.ok()) return std::nullopt;
    if (i >= h.ancount + h.nscount && rr->type == kTypeOPT) return rr->rclass;
    off = rr->next;
  }
  return std::nullopt;
}

}  // namespace

Result<Message> ParseMessage(ByteView msg) {
  if (msg.size() < kHeaderSize) return Error::New("dns: message shorter than its header");
  Message m;
  m.header = Header{Get16(msg, 0), Get16(msg, 2), Get16(msg, 4),
                    Get16(msg, 6), Get16(msg, 8), Get16(msg, 10)};
  // A query and its answer carry exactly one question (RFC 9619). Checked before any name is
  // read, so a datagram of thousands of questions costs no more than one.
  if (m.header.qdcount == 0) return Error::New("dns: message has no question");
  if (m.header.qdcount > 1) return Error::New("dns: message has more than one question");
  size_t pointers_left = kMaxNamePointers;
  QV_ASSIGN_OR_RETURN(size_t pos, ReadName(msg, kHeaderSize, &m.question.name,
                                           &m.question.wire_name, pointers_left));
  if (pos + 4 > msg.size()) return Error::New("dns: question type or class cut off");
  m.question.type = Get16(msg, pos);
  m.question.qclass = Get16(msg, pos + 2);
  m.udp_size = FindUDPSize(msg, m.header, pos + 4);
  return m;
}

size_t ClientUDPLimit(const Message& query) {
  if (query.udp_size && *query.udp_size > kMinUDPLimit) return *query.udp_size;
  return kMinUDPLimit;
}

bool Answers(const Message& reply, const Message& query) {
  return reply.header.response() && reply.header.id == query.header.id &&
         reply.question.type == query.question.type &&
         reply.question.qclass == query.question.qclass &&
         EqualFoldASCII(reply.question.name, query.question.name);
}

Bytes BuildZoneReply(const Message& query, bool recursion_available, uint16_t rcode,
                     const std::optional<net::IPAddr>& addr) {
  const Question& q = query.question;
  Bytes out;
  out.reserve(kHeaderSize + q.wire_name.size() + 4 + 12 + 16);
  Header h;
  h.id = query.header.id;
  h.flags = static_cast<uint16_t>(kFlagQR | kFlagAA | (recursion_available ? kFlagRA : 0) |
                                  (rcode & kMaskRcode));
  h.qdcount = 1;
  h.ancount = addr ? 1 : 0;
  PutHeader(out, h);
  out.insert(out.end(), q.wire_name.begin(), q.wire_name.end());
  Put16(out, q.type);
  Put16(out, q.qclass);
  if (addr) {
    // The question's name starts right after the header.
    Put16(out, 0xC000 | kHeaderSize);
    if (addr->Is4()) {
      Put16(out, kTypeA);
      Put16(out, kClassIN);
      Put32(out, kZoneTTL);
      const std::array<uint8_t, 4> b = addr->As4();
      Put16(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
    } else {
      Put16(out, kTypeAAAA);
      Put16(out, kClassIN);
      Put32(out, kZoneTTL);
      const std::array<uint8_t, 16> b = addr->As16();
      Put16(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  return out;
}

Bytes BuildServFail(ByteView query) {
  Bytes out(query.begin(), query.end());
  if (out.size() >= 4) {
    out[2] |= 0x80;
    out[3] = static_cast<uint8_t>((out[3] & 0xF0) | kRcodeServFail);
  }
  return out;
}

Bytes BuildTruncated(const Message& reply) {
  const Question& q = reply.question;
  Bytes out;
  out.reserve(kHeaderSize + q.wire_name.size() + 4);
  Header h;
  h.id = reply.header.id;
  h.flags = reply.header.flags | kFlagTC;
  h.qdcount = 1;
  PutHeader(out, h);
  out.insert(out.end(), q.wire_name.begin(), q.wire_name.end());
  Put16(out, q.type);
  Put16(out, q.qclass);
  return out;
}

}  // namespace qv::dns
