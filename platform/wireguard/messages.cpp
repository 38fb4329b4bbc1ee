/*
 * Encodes and decodes the four message kinds as fixed layouts: a 4-byte little-endian type word,
 * then little-endian 32-bit indexes and fixed-size byte arrays in order. MessageType gates
 * parsing. Every Parse calls it first, so a buffer of the wrong type or length yields nullopt, and
 * the field copies that follow never read past its end.
 */
#include "platform/wireguard/messages.h"

#include <algorithm>

namespace qv::wireguard {
namespace {

void PutType(uint8_t* p, uint32_t type) { StoreLe32(p, type); }

// Put and Get copy exactly N bytes and advance the cursor, so consecutive calls lay fields end to
// end; Marshal and Parse must list fields in the same order.
template <size_t N>
void Put(uint8_t*& p, const std::array<uint8_t, N>& a) {
  std::memcpy(p, a.data(), N);
  p += N;
}
template <size_t N>
void Get(const uint8_t*& p, std::array<uint8_t, N>& a) {
  std::memcpy(a.data(), p, N);
  p += N;
}

}  // namespace

uint32_t MessageType(ByteView in) {
  // Every rejected buffer, including one shorter than the type word, gives 0.
  if (in.size() < 4) return 0;
  // The type is a little-endian word: three reserved zero bytes follow the type byte.
  uint32_t type = LoadLe32(in.data());
  switch (type) {
    case kTypeInitiation:
      // Handshake and cookie messages must match their size exactly, while transport messages need
      // only reach kTransportMinSize because their sealed payload varies in length.
      return in.size() == kInitiationSize ? type : 0;
    case kTypeResponse:
      return in.size() == kResponseSize ? type : 0;
    case kTypeCookieReply:
      return in.size() == kCookieReplySize ? type : 0;
    case kTypeTransport:
      return in.size() >= kTransportMinSize ? type : 0;
    default:
      return 0;
  }
}

void InitiationMessage::Marshal(std::span<uint8_t, kInitiationSize> out) const {
  uint8_t* p = out.data();
  PutType(p, kTypeInitiation);
  StoreLe32(p + 4, sender);
  // The type word and sender index fill the first 8 bytes; the arrays start after them.
  p += 8;
  Put(p, ephemeral);
  Put(p, encrypted_static);
  Put(p, encrypted_timestamp);
  Put(p, mac1);
  Put(p, mac2);
}

std::optional<InitiationMessage> InitiationMessage::Parse(ByteView in) {
  if (MessageType(in) != kTypeInitiation) return std::nullopt;
  InitiationMessage m;
  const uint8_t* p = in.data();
  m.sender = LoadLe32(p + 4);
  p += 8;
  Get(p, m.ephemeral);
  Get(p, m.encrypted_static);
  Get(p, m.encrypted_timestamp);
  Get(p, m.mac1);
  Get(p, m.mac2);
  return m;
}

void ResponseMessage::Marshal(std::span<uint8_t, kResponseSize> out) const {
  uint8_t* p = out.data();
  PutType(p, kTypeResponse);
  StoreLe32(p + 4, sender);
  StoreLe32(p + 8, receiver);
  // A response carries both sender and receiver indexes, so its arrays start at byte 12.
  p += 12;
  Put(p, ephemeral);
  Put(p, encrypted_nothing);
  Put(p, mac1);
  Put(p, mac2);
}

std::optional<ResponseMessage> ResponseMessage::Parse(ByteView in) {
  if (MessageType(in) != kTypeResponse) return std::nullopt;
  ResponseMessage m;
  const uint8_t* p = in.data();
  m.sender = LoadLe32(p + 4);
  m.receiver = LoadLe32(p + 8);
  p += 12;
  Get(p, m.ephemeral);
  Get(p, m.encrypted_nothing);
  Get(p, m.mac1);
  Get(p, m.mac2);
  return m;
}

void CookieReplyMessage::Marshal(std::span<uint8_t, kCookieReplySize> out) const {
  uint8_t* p = out.data();
  PutType(p, kTypeCookieReply);
  StoreLe32(p + 4, receiver);
  p += 8;
  Put(p, nonce);
  Put(p, encrypted_cookie);
}

std::optional<CookieReplyMessage> CookieReplyMessage::Parse(ByteView in) {
  if (MessageType(in) != kTypeCookieReply) return std::nullopt;
  CookieReplyMessage m;
  const uint8_t* p = in.data();
  m.receiver = LoadLe32(p + 4);
  p += 8;
  Get(p, m.nonce);
  Get(p, m.encrypted_cookie);
  return m;
}

std::optional<TransportHeader> TransportHeader::Parse(ByteView in) {
  if (MessageType(in) != kTypeTransport) return std::nullopt;
  TransportHeader h;
  h.receiver = LoadLe32(in.data() + 4);
  // The 64-bit counter is read little-endian right after the receiver index.
  h.counter = LoadLe64(in.data() + 8);
  // sealed is a view into in, not a copy, so it stays valid only as long as the caller's buffer.
  h.sealed = in.subspan(kTransportHeaderSize);
  return h;
}

}  // namespace qv::wireguard
