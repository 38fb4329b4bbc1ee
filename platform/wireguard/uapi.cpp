#include "platform/wireguard/uapi.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/base/encoding.h"

namespace qv::wireguard {
namespace {

Error Invalid(std::string_view key, std::string_view why) {
  return Error::New(StrCat("wireguard: set: ", key, ": ", why));
}

// Decoded in place: a text of thousands of peers holds two keys each.
std::optional<Key> ParseHexKey(std::string_view v) {
  Key k;
  if (!HexDecodeTo(v, k)) return std::nullopt;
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

// A key as it may appear in an error message: cut short, with anything unprintable replaced.
std::string KeyForMessage(std::string_view key) {
  std::string out(key.substr(0, 40));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

Error AppendSetting(std::string& text, std::string_view key, std::string_view value) {
  if (key.empty() || key.find_first_of(std::string_view("=\n\0", 3)) != std::string_view::npos) {
    return Error::New(StrCat("wireguard: configuration key \"", KeyForMessage(key),
                             "\" is empty or holds '=', a line feed or a NUL"));
  }
  if (value.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    return Error::New(
        StrCat("wireguard: configuration value of ", key, " holds a line feed or a NUL"));
  }
  text.reserve(text.size() + key.size() + value.size() + 2);
  text.append(key).append(1, '=').append(value).append(1, '\n');
  return Error();
}

Result<SetOperations> ParseSetText(std::string_view text) {
  // A NUL has no place in the text; refused outright, a C-string consumer of any value could
  // otherwise read less than was checked.
  if (text.find('\0') != std::string_view::npos) {
    return Error::New("wireguard: set: text holds a NUL byte");
  }
  SetOperations ops;
  // About one record per 256 bytes of text (a peer with a preshared key, a prefix and an
  // endpoint takes some 260): thousands of records are then moved once or not at all rather
  // than at every doubling, and the text is not read an extra time to count them.
  ops.peers.reserve(text.size() / 256);
  PeerOperation* peer = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) {
      // Lines after the end would be silently dropped: a text cut in two by a stray line feed
      // must fail, not half apply.
      if (!text.empty()) return Error::New("wireguard: set: text continues after its empty line");
      break;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Wrap(Error::FromErrno(EPROTO), "wireguard: set: line without '='");
    }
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
        return Error::New(
            StrCat("wireguard: set: unknown device key \"", KeyForMessage(key), "\""));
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
      return Error::New(StrCat("wireguard: set: unknown peer key \"", KeyForMessage(key), "\""));
    }
  }
  return ops;
}

}  // namespace qv::wireguard
