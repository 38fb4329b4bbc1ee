// The byte forms of a node record that authorities sign. They must equal the signer's byte for
// byte, so every field, separator and sort order here is part of the protocol.
//
// Node form: id, user, name, the 32 raw key bytes and role, each followed by a zero byte; then
// each tag (sorted) followed by a zero byte; one more zero byte; then each mesh address text
// (canonical, sorted) followed by a zero byte.
//
// Route form: lp(id), lp(user), lp(name), lp(key), lp(role), then three counted lists: tags, mesh
// address texts and allowed-prefix texts, each a 32-bit big-endian count followed by lp of every
// item, sorted. lp is a 32-bit big-endian length followed by the bytes.
//
// Sorting is ascending byte order of the texts and works on copies; the record is not changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/types/records.h"
#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv::sign {

// The node form. Fails when a text field contains a zero byte (the form could then not be told
// apart from one with other field boundaries) or a mesh address does not parse.
Result<Bytes> canonical(const types::Node& node);

// The route form. Fails when a mesh address does not parse.
Result<Bytes> routeCanonical(const types::Node& node);

// form followed by lp(pqKemPublicKey) and lp(pqSigningPublicKey); an absent key is a zero length.
Bytes pqCanonical(ByteView form, const types::Node& node);

// Appends lp(bytes).
void writeCanonicalBytes(Bytes& buffer, ByteView bytes);
inline void writeCanonicalBytes(Bytes& buffer, std::string_view text) {
  writeCanonicalBytes(buffer, AsBytes(text));
}

// The canonical texts of the addresses (IPv4 dotted decimal, IPv6 in RFC 5952 form), sorted.
// Fails on the first text that is not an address.
Result<std::vector<std::string>> sortedAddrs(const std::vector<std::string>& addresses);

// A sorted copy, in ascending byte order.
std::vector<std::string> sortedStrings(const std::vector<std::string>& list);

}  // namespace qv::sign
