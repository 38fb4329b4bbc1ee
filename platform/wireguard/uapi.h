// The configuration text of the device's set operation, parsed and checked as a whole before
// anything is applied, so a bad line rejects the whole text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/ip.h"
#include "platform/wireguard/messages.h"

namespace qv::wireguard {

struct PeerOperation {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<Key> preshared_key;
  std::optional<net::AddrPort> endpoint;
  std::optional<uint16_t> persistent_keepalive;
  bool replace_allowed_ips = false;
  std::vector<net::IPPrefix> allowed_ips;
};

struct SetOperations {
  std::optional<Key> private_key;  // all zero removes the key
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerOperation> peers;
};

// Parses key=value lines; an empty line ends the text, and nothing may follow it. Errors name
// the key, never the value (values may be secrets).
Result<SetOperations> ParseSetText(std::string_view text);

// Appends the line "key=value\n" to a configuration text. A key holding '=', a line feed or a
// NUL, an empty key, or a value holding a line feed or a NUL would let one setting bring in
// others, so they are refused: the error names the key (never the value) and text is left as
// it was.
Error AppendSetting(std::string& text, std::string_view key, std::string_view value);

}  // namespace qv::wireguard
