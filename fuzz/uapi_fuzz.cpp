// WireGuard configuration text: what the set operation's parser accepts, written out again
// setting by setting, parses to the same operations. The engine's statistics text (the get
// operation's answer) is read too: it never fails, and its endpoints are plain IPv4 or IPv6.
#include <string>

#include "fuzz/fuzz_target.h"
#include "internal/wgengine/uapi.h"
#include "platform/base/encoding.h"
#include "platform/wireguard/uapi.h"

namespace qv::fuzz::uapi_target {

namespace wg = qv::wireguard;

std::string Hex(const wg::Key& k) { return qv::HexEncode(k); }

void Put(std::string& text, std::string_view key, std::string_view value) {
  QV_FUZZ_CHECK(wg::AppendSetting(text, key, value).ok(), "the setting ", key, " is refused");
}

std::string Write(const wg::SetOperations& ops) {
  std::string text;
  if (ops.private_key) Put(text, "private_key", Hex(*ops.private_key));
  if (ops.listen_port) Put(text, "listen_port", qv::StrCat(*ops.listen_port));
  if (ops.fwmark) Put(text, "fwmark", qv::StrCat(*ops.fwmark));
  if (ops.replace_peers) Put(text, "replace_peers", "true");
  for (const wg::PeerOperation& p : ops.peers) {
    Put(text, "public_key", Hex(p.public_key));
    if (p.remove) Put(text, "remove", "true");
    if (p.update_only) Put(text, "update_only", "true");
    if (p.preshared_key) Put(text, "preshared_key", Hex(*p.preshared_key));
    if (p.endpoint) Put(text, "endpoint", p.endpoint->String());
    if (p.persistent_keepalive) {
      Put(text, "persistent_keepalive_interval", qv::StrCat(*p.persistent_keepalive));
    }
    if (p.replace_allowed_ips) Put(text, "replace_allowed_ips", "true");
    for (const auto& prefix : p.allowed_ips) Put(text, "allowed_ip", prefix.String());
  }
  return text;
}

bool SamePeer(const wg::PeerOperation& a, const wg::PeerOperation& b) {
  return a.public_key == b.public_key && a.remove == b.remove && a.update_only == b.update_only &&
         a.preshared_key == b.preshared_key && a.endpoint == b.endpoint &&
         a.persistent_keepalive == b.persistent_keepalive &&
         a.replace_allowed_ips == b.replace_allowed_ips && a.allowed_ips == b.allowed_ips;
}

bool Same(const wg::SetOperations& a, const wg::SetOperations& b) {
  if (a.private_key != b.private_key || a.listen_port != b.listen_port || a.fwmark != b.fwmark ||
      a.replace_peers != b.replace_peers || a.peers.size() != b.peers.size()) {
    return false;
  }
  for (size_t i = 0; i < a.peers.size(); ++i) {
    if (!SamePeer(a.peers[i], b.peers[i])) return false;
  }
  return true;
}

}  // namespace qv::fuzz::uapi_target

QV_FUZZ_TARGET(uapi) {
  namespace wg = qv::wireguard;
  using namespace qv::fuzz::uapi_target;
  const std::string_view text = qv::fuzz::Text(input);
  for (const auto& [key, stat] : qv::wgengine::parseUAPIPeerStats(text)) {
    QV_FUZZ_CHECK(!stat.Endpoint.Addr().Is4In6(), "the endpoint of ", key.ShortString(),
                  " kept its IPv4-mapped form ", stat.Endpoint.String());
  }
  auto ops = wg::ParseSetText(text);
  if (!ops.ok()) return;
  const std::string again = Write(*ops);
  auto back = wg::ParseSetText(again);
  QV_FUZZ_CHECK(back.ok(), "the text written again does not parse: ", back.error().message());
  QV_FUZZ_CHECK(Same(*ops, *back), "the text written again parses to other operations");
}
