/*
 * Builds disco messages with the magic at bytes 0–7, the type at byte 8 and the transaction id at
 * bytes 9–16. These are the same offsets that DecodeDisco reads, so the encoders and the inline
 * decoder must change together.
 */
#include "internal/magicsock/disco.h"

#include <cstring>

#include "platform/crypto/random.h"

namespace qv::magicsock {
namespace {

constexpr size_t kTypeOffset = kDiscoMagicSize;
constexpr size_t kTxOffset = kTypeOffset + 1;

}  // namespace

Result<DiscoTxID> NewDiscoNonce() {
  DiscoTxID tx;
  // A failure from the random source is returned as the error, and no id is produced.
  QV_RETURN_IF_ERROR(crypto::RandomBytes(tx));
  return tx;
}

DiscoMessage encodeDisco(uint8_t type, const DiscoTxID& tx) {
  DiscoMessage out;
  std::memcpy(out.data(), kDiscoMagic.data(), kDiscoMagicSize);
  out[kTypeOffset] = type;
  std::memcpy(out.data() + kTxOffset, tx.data(), tx.size());
  return out;
}

DiscoMessage EncodeDiscoPing(const DiscoTxID& tx) { return encodeDisco(kDiscoTypePing, tx); }

DiscoMessage EncodeDiscoPong(const DiscoTxID& tx) { return encodeDisco(kDiscoTypePong, tx); }

}  // namespace qv::magicsock
