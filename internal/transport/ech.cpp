#include "internal/transport/ech.h"

#include <vector>

#include "platform/base/encoding.h"

namespace qv::transport {
namespace {
constexpr uint16_t kSvcParamEch = 5;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

Bytes parseGenericRDATA(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() < 3 || !fields[0].starts_with("\\#")) return {};
  std::string hex;
  for (size_t f = 2; f < fields.size(); ++f) hex += fields[f];
  auto data = HexDecode(hex);
  return data.ok() ? std::move(*data) : Bytes{};
}

Bytes echFromSVCB(ByteView d) {
  if (d.size() < 3) return {};
  size_t p = 2;  // priority
  // Target name: uncompressed labels up to and including the root's zero byte.
  for (;;) {
    if (p >= d.size()) return {};
    uint8_t len = d[p++];
    if (len == 0) break;
    p += len;
  }
  while (p + 4 <= d.size()) {
    uint16_t key = static_cast<uint16_t>(d[p] << 8 | d[p + 1]);
    uint16_t len = static_cast<uint16_t>(d[p + 2] << 8 | d[p + 3]);
    p += 4;
    if (p + len > d.size()) return {};
    if (key == kSvcParamEch) return Bytes(d.begin() + p, d.begin() + p + len);
    p += len;
  }
  return {};
}

}  // namespace qv::transport
