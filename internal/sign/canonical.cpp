/*
 * Builds the byte strings that node signatures cover: a zero-terminated node form, a
 * length-prefixed route form, and the post-quantum extension that appends two length-prefixed keys
 * to either. Both forms take mesh addresses through sortedAddrs, which parses each one and uses
 * its canonical text, and take tags and lists through sortedStrings. Records that differ only in
 * list order therefore give equal bytes. A zero byte in any text field makes canonical fail, while
 * routeCanonical has no such limit.
 */
#include "internal/sign/canonical.h"

#include <algorithm>

#include "platform/net/ip.h"

namespace qv::sign {
namespace {

// Writes the four bytes highest first, so 17 becomes 00 00 00 11.
void AppendU32(Bytes& out, size_t n) {
  const auto v = static_cast<uint32_t>(n);
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// A zero-terminated field; a zero byte inside would move the field boundary, so it is refused.
Error AppendTerminated(Bytes& out, std::string_view field, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Error::New(StrCat("sign: zero byte in signed field ", field));
  }
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return {};
}

// A count followed by lp of each item; an empty list is just four zero bytes.
void AppendCountedList(Bytes& out, const std::vector<std::string>& items) {
  AppendU32(out, items.size());
  for (const auto& item : items) writeCanonicalBytes(out, item);
}

}  // namespace

void writeCanonicalBytes(Bytes& buffer, ByteView bytes) {
  AppendU32(buffer, bytes.size());
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

std::vector<std::string> sortedStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  // std::string compares its characters as unsigned bytes, which is the order signers use.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> sortedAddrs(const std::vector<std::string>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& a : addresses) {
    auto ip = net::ParseAddr(a);
    if (!ip.ok()) return Wrap(std::move(ip).error(), "sign: mesh address");
    texts.push_back(ip->String());
  }
  return sortedStrings(texts);
}

Result<Bytes> canonical(const types::Node& node) {
  // Addresses are parsed before anything is written, so a bad mesh address fails the form whatever
  // the text fields hold.
  QV_ASSIGN_OR_RETURN(std::vector<std::string> addrs, sortedAddrs(node.MeshIPs));
  Bytes out;
  QV_RETURN_IF_ERROR(AppendTerminated(out, "id", node.ID));
  QV_RETURN_IF_ERROR(AppendTerminated(out, "user", node.User));
  QV_RETURN_IF_ERROR(AppendTerminated(out, "name", node.Name));
  // The key goes in raw, without the zero-byte check, because its fixed length already marks where
  // it ends.
  const ByteView key = node.Key.bytes();
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  QV_RETURN_IF_ERROR(AppendTerminated(out, "role", node.Role));
  for (const auto& tag : sortedStrings(node.Tags)) {
    QV_RETURN_IF_ERROR(AppendTerminated(out, "tags", tag));
  }
  // This extra zero ends the tag list, so the first mesh address that follows is not taken as one
  // more tag.
  out.push_back(0);
  for (const auto& a : addrs) QV_RETURN_IF_ERROR(AppendTerminated(out, "meshIPs", a));
  return out;
}

Result<Bytes> routeCanonical(const types::Node& node) {
  QV_ASSIGN_OR_RETURN(std::vector<std::string> addrs, sortedAddrs(node.MeshIPs));
  Bytes out;
  writeCanonicalBytes(out, node.ID);
  writeCanonicalBytes(out, node.User);
  writeCanonicalBytes(out, node.Name);
  writeCanonicalBytes(out, node.Key.bytes());
  writeCanonicalBytes(out, node.Role);
  AppendCountedList(out, sortedStrings(node.Tags));
  AppendCountedList(out, addrs);
  AppendCountedList(out, sortedStrings(node.AllowedIPs));
  return out;
}

Bytes pqCanonical(ByteView form, const types::Node& node) {
  Bytes out(form.begin(), form.end());
  writeCanonicalBytes(out, node.PQKEMPublicKey);
  writeCanonicalBytes(out, node.PQSigningPublicKey);
  return out;
}

}  // namespace qv::sign
