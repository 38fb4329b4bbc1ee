#include "internal/daemon/netmap_cache.h"

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>

#include "internal/daemon/labels.h"
#include "internal/daemon/netmap_cache_json.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/state_file.h"
#include "platform/base/bytes.h"
#include "platform/base/encoding.h"
#include "platform/base/quote.h"
#include "platform/base/utf8.h"
#include "platform/crypto/constant_time.h"
#include "platform/json/text.h"

namespace qv::daemon {
namespace {

// The payload's JSON exactly as Codec<cachedNetmapPayload> writes it, without copying the map
// into a payload record first (the save runs under the apply lock).
std::string PayloadJSON(std::string_view coord_url, std::string_view node_key,
                        std::string_view role, const types::Netmap& netmap) {
  std::string out = StrCat("{\"schema\":", kCachedNetmapSchema, ",\"coordURL\":");
  json::AppendQuoted(out, coord_url);
  out += ",\"nodeKey\":";
  json::AppendQuoted(out, node_key);
  out += ",\"role\":";
  json::AppendQuoted(out, role);
  out += ",\"netmap\":";
  json::Codec<types::Netmap>::Write(out, netmap);
  out.push_back('}');
  return out;
}

}  // namespace

std::string normalizedCoordURL(std::string_view url) {
  url = TrimUnicodeSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

crypto::HmacSha256Tag netmapCacheMAC(std::string_view payload_json, const types::Key& private_key) {
  crypto::HmacSha256Hasher mac(private_key.bytes());
  mac.Update(AsBytes(kNetmapCacheLabel));
  mac.Update(AsBytes(payload_json));
  return mac.Final();
}

Error validateCacheableNetmap(const types::Key& private_key, const types::Netmap& netmap) {
  if (netmap.Version == 0) return Error::New("netmap version is zero");
  if (netmap.Self.ID.empty() || netmap.Self.MeshIPs.empty()) {
    return Error::New("netmap self identity is incomplete");
  }
  auto pub = private_key.Public();
  if (!pub.ok() || netmap.Self.Key != *pub) {
    return Error::New("netmap self key does not match device identity");
  }
  return {};
}

Error saveCachedNetmap(std::string_view dir, std::string_view coord_url,
                       const types::Key& private_key, std::string_view role,
                       const types::Netmap& netmap) {
  QV_RETURN_IF_ERROR(validateCacheableNetmap(private_key, netmap));
  QV_ASSIGN_OR_RETURN(types::Key pub, private_key.Public());
  std::string payload = PayloadJSON(normalizedCoordURL(coord_url), pub.String(), role, netmap);
  // The reader authenticates its own re-encoding of what it decoded. Invalid UTF-8 is written
  // as \ufffd but read back as the character itself, which re-encodes differently; such a map
  // (only one built in code, never one decoded from the server) is stored as read back. A "\"
  // followed by "ufffd" in some text also takes this path, harmlessly.
  if (payload.find("\\ufffd") != std::string::npos) {
    auto read_back = json::Unmarshal<cachedNetmapPayload>(payload);
    if (!read_back.ok()) return Wrap(std::move(read_back).error(), "encode cached netmap");
    payload = json::Marshal(*read_back);
  }
  const crypto::HmacSha256Tag mac = netmapCacheMAC(payload, private_key);
  // The envelope is the payload's object with "mac" as its last key.
  std::string envelope = std::move(payload);
  envelope.pop_back();
  envelope += ",\"mac\":\"" + Base64Encode(mac, Base64::kRawStd) + "\"}";
  return writeStateFile(dir, kNetmapCacheFile, envelope);
}

Result<types::Netmap> loadCachedNetmap(std::string_view dir, std::string_view coord_url,
                                       std::string_view role, const types::Key& private_key) {
  QV_ASSIGN_OR_RETURN(StateFile file, StateFile::Open(statePath(dir, kNetmapCacheFile)));
  if (Error err = file.Secure(); !err.ok()) return Wrap(std::move(err), "secure cached netmap");
  auto text = file.Read(kMaxCachedNetmapSize);
  if (!text.ok()) return Wrap(std::move(text).error(), "read cached netmap");
  if (text->size() > kMaxCachedNetmapSize) {
    return Error::New(StrCat("cached netmap exceeds ", kMaxCachedNetmapSize, " bytes"));
  }
  const size_t file_size = text->size();
  // The text goes as soon as the tree holds it, and the tree once the record does: a large map
  // is never in memory in three forms at once.
  cachedNetmapEnvelope env;
  {
    boost::json::monotonic_resource arena(std::max<size_t>(text->size(), 1024),
                                          json::LargeBlockResource());
    auto tree = json::Parse(*text, boost::json::storage_ptr(&arena));
    *text = std::string();
    if (!tree.ok()) return Wrap(std::move(tree).error(), "decode cached netmap");
    if (Error err = json::ReadValue(*tree, env); !err.ok()) {
      return Wrap(std::move(err), "decode cached netmap");
    }
  }
  if (env.Schema != kCachedNetmapSchema) {
    return Error::New(StrCat("unsupported cached netmap schema ", env.Schema));
  }
  if (env.CoordURL != normalizedCoordURL(coord_url)) {
    return Error::New("cached netmap belongs to coordinator " + Quote(env.CoordURL));
  }
  QV_ASSIGN_OR_RETURN(types::Key pub, private_key.Public());
  if (env.NodeKey != pub.String()) return Error::New("cached netmap belongs to another device");
  if (env.Role != role) return Error::New("cached netmap belongs to role " + Quote(env.Role));

  // Keys the reader does not know are neither kept nor covered: the MAC is over our own
  // encoding of what was decoded.
  std::string payload;
  payload.reserve(file_size);  // our own file re-encodes to about its size
  json::Codec<cachedNetmapPayload>::Write(payload, env);
  const crypto::HmacSha256Tag want = netmapCacheMAC(payload, private_key);
  auto got = Base64Decode(env.MAC, Base64::kRawStd);
  if (!got.ok() || !crypto::ConstantTimeEqual(*got, want)) {
    return Error::New("cached netmap authentication failed");
  }
  if (Error err = validateCacheableNetmap(private_key, env.Netmap); !err.ok()) {
    return Wrap(std::move(err), "invalid cached netmap");
  }
  return std::move(env.Netmap);
}

}  // namespace qv::daemon
