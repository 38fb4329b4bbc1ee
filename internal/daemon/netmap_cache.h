// The last-known-good network map: an authenticated copy of the last map committed with a
// higher version, so that a restarted daemon can bring the data plane up before it reaches the
// coordination server. The copy is bound to one coordinator, one node key and one role.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/types/key.h"
#include "internal/types/records.h"
#include "platform/base/result.h"
#include "platform/crypto/hmac.h"

namespace qv::daemon {

inline constexpr std::string_view kNetmapCacheFile = "netmap-lkg.json";
inline constexpr int64_t kCachedNetmapSchema = 1;
// Bound on the cached-map file; a larger file is refused unread.
inline constexpr size_t kMaxCachedNetmapSize = 8 << 20;

// What the MAC covers, as JSON with the keys in this order.
struct cachedNetmapPayload {
  int64_t Schema = 0;    // schema
  std::string CoordURL;  // coordURL, normalised
  std::string NodeKey;   // nodeKey, the public key's text
  std::string Role;      // role
  types::Netmap Netmap;  // netmap
};

// The file: the payload's keys, then "mac" (HMAC-SHA-256, standard base64 without padding).
struct cachedNetmapEnvelope : cachedNetmapPayload {
  std::string MAC;  // mac
};

// The URL trimmed of surrounding white space and then of every trailing "/".
std::string normalizedCoordURL(std::string_view url);

// HMAC-SHA-256 keyed with the private key over the cache label and the payload's JSON text.
crypto::HmacSha256Tag netmapCacheMAC(std::string_view payload_json, const types::Key& private_key);

// A map worth caching: a version, a complete own node, and our own key.
Error validateCacheableNetmap(const types::Key& private_key, const types::Netmap& netmap);

Error saveCachedNetmap(std::string_view dir, std::string_view coord_url,
                       const types::Key& private_key, std::string_view role,
                       const types::Netmap& netmap);

// The cached map when every check passes; a missing file fails with kind kNotFound.
Result<types::Netmap> loadCachedNetmap(std::string_view dir, std::string_view coord_url,
                                       std::string_view role, const types::Key& private_key);

}  // namespace qv::daemon
