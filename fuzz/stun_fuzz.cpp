// STUN Binding responses: the reflexive endpoint read from a response survives being encoded
// again, for either family, and a response never parses for a transaction it does not carry.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "internal/magicsock/stun.h"

namespace qv::fuzz::stun_target {

namespace ms = qv::magicsock;

// A success response holding only an XOR-MAPPED-ADDRESS of ep (RFC 5389 15.2).
Bytes EncodeResponse(const net::AddrPort& ep, const ms::TxID& tx) {
  const bool v4 = ep.Addr().Is4();
  const size_t addr_len = v4 ? 4 : 16;
  Bytes out(ms::kSTUNHeaderSize + 4 + 4 + addr_len);
  PutBe16(out.data(), ms::kBindingSuccessType);
  PutBe16(out.data() + 2, static_cast<uint16_t>(4 + 4 + addr_len));
  PutBe32(out.data() + 4, ms::kSTUNMagicCookie);
  std::memcpy(out.data() + 8, tx.data(), tx.size());
  uint8_t* attr = out.data() + ms::kSTUNHeaderSize;
  PutBe16(attr, ms::kAttrXORMappedAddress);
  PutBe16(attr + 2, static_cast<uint16_t>(4 + addr_len));
  attr[5] = v4 ? 1 : 2;
  PutBe16(attr + 6, static_cast<uint16_t>(ep.Port() ^ (ms::kSTUNMagicCookie >> 16)));
  uint8_t mask[16];
  PutBe32(mask, ms::kSTUNMagicCookie);
  std::memcpy(mask + 4, tx.data(), tx.size());
  if (v4) {
    const auto a = ep.Addr().As4();
    for (size_t i = 0; i < 4; ++i) attr[8 + i] = a[i] ^ mask[i];
  } else {
    const auto a = ep.Addr().As16();
    for (size_t i = 0; i < 16; ++i) attr[8 + i] = a[i] ^ mask[i];
  }
  return out;
}

}  // namespace qv::fuzz::stun_target

QV_FUZZ_TARGET(stun) {
  namespace ms = qv::magicsock;
  using namespace qv::fuzz::stun_target;
  // The transaction asked for is the one the message carries, so responses get past that check.
  ms::TxID tx{};
  if (input.size() >= ms::kSTUNHeaderSize) std::copy_n(input.begin() + 8, tx.size(), tx.begin());
  auto got = ms::ParseBindingResponse(input, tx);
  if (!got.ok()) return;
  QV_FUZZ_CHECK(got->IsValid(), "an endpoint without an address");

  ms::TxID other = tx;
  other[0] ^= 1;
  auto mismatched = ms::ParseBindingResponse(input, other);
  QV_FUZZ_CHECK(!mismatched.ok() && mismatched.error().Is(ms::ErrSTUNTxIDMismatch()),
                "parsed for another transaction");

  const qv::Bytes again = EncodeResponse(*got, tx);
  auto back = ms::ParseBindingResponse(again, tx);
  QV_FUZZ_CHECK(back.ok() && *back == *got, got->String(), " encoded and parsed again gives ",
                back.ok() ? back->String() : back.error().message());
}
