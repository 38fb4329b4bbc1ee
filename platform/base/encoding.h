// Hex and base64 text forms of byte strings. Decoders are strict and say where input failed.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv {

// Lower-case hex.
std::string HexEncode(ByteView data);
// Accepts upper and lower case; fails with "encoding/hex: odd length hex string" or
// "encoding/hex: invalid byte: U+0067 'g'".
Result<Bytes> HexDecode(std::string_view text);
// Decodes text, exactly 2 * out.size() hex digits of either case, into out; false for any other
// length or byte, when out holds nothing of meaning. No branch depends on the digits, so keys in
// a text of thousands cost no mispredicted branch per digit.
bool HexDecodeTo(std::string_view text, MutableByteView out);

enum class Base64 {
  kStd,     // standard alphabet, padded
  kRawStd,  // standard alphabet, no padding
  kUrl,     // URL alphabet, padded
  kRawUrl,  // URL alphabet, no padding
};

std::string Base64Encode(ByteView data, Base64 variant = Base64::kStd);
// Strict: the padding must be exactly what the variant requires, no white space, and unused
// bits of the last character must be zero. Fails with "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text, Base64 variant = Base64::kStd);

}  // namespace qv
