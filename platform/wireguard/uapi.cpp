#include "platform/wireguard/uapi.h"

#include <charconv>
#include <cstring>

#include "platform/base/encoding.h"

namespace qv::wireguard {
namespace {

Error Invalid(std::string_view key, std::string_view why) {
  return Error::New(StrCat("wireguard: set: ", key, ": ", why));
}

std::optional<Key> ParseHexKey(std::string_view v) {
  if (v.size() != 64) return std::nullopt;
  auto b = HexDecode(v);
  if (!b.ok() || b->size() != 32) return std::nullopt;
  Key k;
  std::memcpy(k.data(), b->data(), 32);
  return k;
}

template <typename T>
std::optional<T> ParseUint(std::string_view v) {
  T out{};
  if (v.empty() || v.size() > 10) return std::nullopt;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

Result<SetOperations> ParseSetText(std::string_view text) {
  SetOperations ops;
  PeerOperation* peer = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error::New("wireguard: set: line without '='");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) return Invalid(key, "not 64 hexadecimal digits");
      ops.peers.emplace_back();
      peer = &ops.peers.back();
      peer->public_key = *k;
      continue;
    }
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return Invalid(key, "not 64 hexadecimal digits");
        ops.private_key = *k;
      } else if (key == "listen_port") {
        auto p = ParseUint<uint16_t>(value);
        if (!p) return Invalid(key, "not a port number");
        ops.listen_port = *p;
      } else if (key == "fwmark") {
        auto m = value.empty() ? std::optional<uint32_t>(0) : ParseUint<uint32_t>(value);
        if (!m) return Invalid(key, "not a 32-bit number");
        ops.fwmark = *m;
      } else if (key == "replace_peers") {
        if (value != "true") return Invalid(key, "only \"true\" is accepted");
        ops.replace_peers = true;
      } else {
        return Error::New(StrCat("wireguard: set: unknown device key \"", key.substr(0, 40), "\""));
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return Invalid(key, "only \"true\" is accepted");
      peer->remove = true;
    } else if (key == "update_only") {
      if (value != "true") return Invalid(key, "only \"true\" is accepted");
      peer->update_only = true;
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return Invalid(key, "not 64 hexadecimal digits");
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto ap = net::ParseAddrPort(value);
      if (!ap.ok()) return Invalid(key, "not an IP address with a port");
      net::AddrPort e = *ap;
      if (e.Addr().Is4In6()) e = net::AddrPort(e.Addr().Unmap(), e.Port());
      peer->endpoint = e;
    } else if (key == "persistent_keepalive_interval") {
      auto s = ParseUint<uint16_t>(value);
      if (!s) return Invalid(key, "not a number of seconds up to 65535");
      peer->persistent_keepalive = *s;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Invalid(key, "only \"true\" is accepted");
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      auto p = net::ParsePrefix(value);
      if (!p.ok()) return Invalid(key, "not an IP prefix");
      peer->allowed_ips.push_back(p->Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return Invalid(key, "only version 1 is supported");
    } else {
      return Error::New(StrCat("wireguard: set: unknown peer key \"", key.substr(0, 40), "\""));
    }
  }
  return ops;
}

}  // namespace qv::wireguard
