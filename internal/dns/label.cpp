#include "internal/dns/label.h"

#include "platform/base/bytes.h"
#include "platform/base/encoding.h"
#include "platform/base/utf8.h"
#include "platform/crypto/sha256.h"

namespace qv::dns {

std::string sanitizeLabel(std::string_view text) {
  const std::string lowered = LowerText(TrimUnicodeSpace(text));
  std::string label;
  label.reserve(lowered.size());
  // LowerText wrote only valid UTF-8, so every byte of a multi-byte rune is >= 0x80 and is
  // dropped here like the rune it belongs to.
  for (char c : lowered) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') {
      label.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      label.push_back(c);
    }
  }
  const size_t first = label.find_first_not_of('-');
  if (first == std::string::npos) return std::string(kEmptyLabel);
  label = label.substr(first, label.find_last_not_of('-') - first + 1);
  if (label.size() <= kMaxLabelChars) return label;

  label.resize(kLabelCut);
  while (!label.empty() && label.back() == '-') label.pop_back();
  const crypto::Sha256Digest digest = crypto::Sha256(AsBytes(lowered));
  label.push_back('-');
  label += HexEncode(ByteView(digest.data(), kLabelTagBytes));
  return label;
}

}  // namespace qv::dns
