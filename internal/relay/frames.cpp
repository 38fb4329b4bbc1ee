/*
 * Frames are a 4-byte big-endian length, then one type byte, then the payload, with the length
 * counting the type byte. Forward and deliver payloads start with a 32-byte node key, followed by
 * the packet.
 */
#include "internal/relay/frames.h"

#include <algorithm>
#include <array>

namespace qv::relay {

Error ErrFrameTooLarge() {
  static const Error e = Error::New("relay: frame exceeds maximum size");
  return e;
}

Error writeFrame(net::Conn& w, const Context& ctx, uint8_t type, ByteView payload) {
  // The length must hold the payload plus the type byte; checking before the cast keeps it from
  // overflowing 32 bits.
  if (payload.size() + 1 > kMaxFrameSize) return ErrFrameTooLarge();
  // Example: a 3-byte payload gives length 4 and header 00 00 00 04 followed by the type.
  const auto length = static_cast<uint32_t>(payload.size() + 1);
  const std::array<uint8_t, kFrameHeaderSize> header = {
      static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), type};
  // Header and payload go out as two writes; callers that share a connection must serialise whole
  // frames themselves.
  QV_RETURN_IF_ERROR(w.Write(ctx, header));
  if (!payload.empty()) QV_RETURN_IF_ERROR(w.Write(ctx, payload));
  return Error();
}

Result<uint32_t> parseFrameLength(ByteView header) {
  if (header.size() < 4) return Error::New("relay: short frame header");
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // Zero leaves no room for the type byte; the upper bound keeps a hostile peer from making us
  // allocate without limit.
  if (length == 0 || length > kMaxFrameSize) return ErrFrameTooLarge();
  return length;
}

Result<Frame> readFrame(net::Conn& r, const Context& ctx) {
  std::array<uint8_t, kFrameHeaderSize> header;
  QV_RETURN_IF_ERROR(net::ReadFull(r, ctx, header));
  QV_ASSIGN_OR_RETURN(uint32_t length, parseFrameLength(header));
  Frame f;
  f.type = header[4];
  // Length is at least 1 after parseFrameLength, so the payload size never underflows.
  f.payload.resize(length - 1);
  if (!f.payload.empty()) {
    Error e = net::ReadFull(r, ctx, f.payload);
    // The header promised more: an end of stream here is never a clean end.
    if (e.Is(Error::Eof())) {
      return Error::New("unexpected EOF", ErrorKind::kEof);
    }
    QV_RETURN_IF_ERROR(e);
  }
  return f;
}

Bytes encodeForward(const types::Key& key, ByteView packet) {
  Bytes out;
  // The output is the destination key followed by the packet, the layout decodeKeyed reads back.
  out.reserve(types::Key::kSize + packet.size());
  out.insert(out.end(), key.bytes().begin(), key.bytes().end());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

Result<std::pair<types::Key, ByteView>> decodeKeyed(ByteView payload) {
  if (payload.size() < types::Key::kSize) return Error::New("relay: keyed payload too short");
  std::array<uint8_t, types::Key::kSize> k;
  std::copy_n(payload.begin(), types::Key::kSize, k.begin());
  // The returned view points into payload, which must outlive it; an empty packet after the key is
  // allowed.
  return std::pair{types::Key(k), payload.subspan(types::Key::kSize)};
}

}  // namespace qv::relay
