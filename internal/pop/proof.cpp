#include "internal/pop/proof.h"

#include <algorithm>

#include "platform/crypto/constant_time.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/x25519.h"

namespace qv::pop {
namespace {

void appendUint32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// One field: its length as a 32-bit big-endian number, then its bytes.
void appendField(Bytes& out, ByteView field) {
  appendUint32(out, static_cast<uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

// Sorted on a copy: the caller's request keeps its own order.
std::vector<std::string> sorted(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  std::sort(out.begin(), out.end());
  return out;
}

void appendSortedList(Bytes& out, const std::vector<std::string>& list) {
  for (const std::string& s : sorted(list)) appendField(out, AsBytes(s));
}

crypto::HmacSha256Tag mac(ByteView key, ByteView message) {
  return crypto::HmacSha256(key, message);
}

}  // namespace

Bytes Context(int64_t proof_time, std::string_view role,
              const std::vector<std::string>& advertise_routes, const types::Key& node_public) {
  Bytes out;
  appendUint32(out, 8);
  const auto t = static_cast<uint64_t>(proof_time);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(t >> shift));
  appendField(out, node_public.bytes());
  appendField(out, AsBytes(role));
  // No count and no end mark: the routes run to the end of this part.
  appendSortedList(out, advertise_routes);
  return out;
}

Bytes ChallengeContext(int64_t proof_time, std::string_view nonce, std::string_view role,
                       const std::vector<std::string>& advertise_routes, const Challenge& c) {
  Bytes out = Context(proof_time, role, advertise_routes, c.NodeKey);
  appendField(out, AsBytes(nonce));
  appendSortedList(out, c.Endpoints);
  appendUint32(out, 0);
  appendSortedList(out, c.DiscoEndpoints);
  appendUint32(out, 0);
  const bool any_pq =
      std::any_of(c.PQKeys.begin(), c.PQKeys.end(), [](const Bytes& k) { return !k.empty(); });
  if (any_pq) {
    for (const Bytes& k : c.PQKeys) appendField(out, k);
  }
  return out;
}

Result<Proof> Prove(ByteView transcript, const types::Key& node_private,
                    const types::Key& coord_public) {
  QV_ASSIGN_OR_RETURN(crypto::Key32 secret,
                      crypto::X25519(node_private.bytes(), coord_public.bytes()));
  Proof proof = mac(secret, transcript);
  crypto::SecureZero(secret);
  return proof;
}

}  // namespace qv::pop
