#include "platform/base/encoding.h"

#include <array>
#include <cstdio>

namespace qv {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte's hex value, or -1 for a byte that is no hex digit.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = static_cast<int8_t>(HexValue(static_cast<char>(c)));
  }
  return t;
}();

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

bool IsUrl(Base64 v) { return v == Base64::kUrl || v == Base64::kRawUrl; }
bool IsPadded(Base64 v) { return v == Base64::kStd || v == Base64::kUrl; }

Error IllegalAt(size_t pos) {
  return Error::New(StrCat("illegal base64 data at input byte ", pos));
}

}  // namespace

std::string HexEncode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

bool HexDecodeTo(std::string_view text, MutableByteView out) {
  if (text.size() != 2 * out.size()) return false;
  int bad = 0;  // the values or'ed together: negative once one is -1
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = kHexValues[static_cast<uint8_t>(text[2 * i])];
    const int lo = kHexValues[static_cast<uint8_t>(text[2 * i + 1])];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(static_cast<unsigned>(hi) << 4 | static_cast<unsigned>(lo));
  }
  return bad >= 0;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      char c = hi < 0 ? text[i] : text[i + 1];
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X %s",
                    static_cast<unsigned>(static_cast<uint8_t>(c)),
                    (c >= 0x20 && c < 0x7f) ? (std::string("'") + c + "'").c_str() : "");
      return Error::New(buf);
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    // An invalid byte before the odd end is reported first, as above.
    if (HexValue(text.back()) < 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X",
                    static_cast<unsigned>(static_cast<uint8_t>(text.back())));
      return Error::New(buf);
    }
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(ByteView data, Base64 variant) {
  const char* alphabet = IsUrl(variant) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (IsPadded(variant)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64 variant) {
  const DecodeTable& table = IsUrl(variant) ? kUrlTable : kStdTable;
  const bool padded = IsPadded(variant);

  size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) {
      // Point at the first character that cannot be part of a valid text.
      for (size_t i = 0; i < text.size(); ++i) {
        if (table[static_cast<uint8_t>(text[i])] < 0) return IllegalAt(i);
      }
      return IllegalAt(text.size() / 4 * 4);
    }
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }

  Bytes out(data_len / 4 * 3 + (data_len % 4 == 0 ? 0 : data_len % 4 - 1));
  uint8_t* dst = out.data();
  // Whole groups of four characters first, three bytes each.
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const int a = table[static_cast<uint8_t>(text[i])];
    const int b = table[static_cast<uint8_t>(text[i + 1])];
    const int c = table[static_cast<uint8_t>(text[i + 2])];
    const int d = table[static_cast<uint8_t>(text[i + 3])];
    if ((a | b | c | d) < 0) {
      return IllegalAt(i + (a < 0 ? 0 : b < 0 ? 1 : c < 0 ? 2 : 3));
    }
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                       static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    *dst++ = static_cast<uint8_t>(v >> 16);
    *dst++ = static_cast<uint8_t>(v >> 8);
    *dst++ = static_cast<uint8_t>(v);
  }
  uint32_t acc = 0;
  int bits = 0;
  for (; i < data_len; ++i) {
    int v = table[static_cast<uint8_t>(text[i])];
    if (v < 0) return IllegalAt(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *dst++ = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  size_t tail = data_len % 4;
  if (tail == 1) return IllegalAt(data_len - 1);
  if (padded && tail != 0 && text.size() - data_len != 4 - tail) return IllegalAt(data_len);
  if (padded && tail == 0 && text.size() != data_len) return IllegalAt(data_len);
  // Unused low bits of the last character must be zero.
  if (acc != 0) return IllegalAt(data_len - 1);
  return out;
}

}  // namespace qv
