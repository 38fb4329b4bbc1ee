/*
 * Turns a map's nodes into status rows and decides whether the user's exit choice names a node.
 * Each function reads only the node it is given, and the mesh address it reports is always the
 * first one listed, or empty text when none is.
 */
#include "internal/daemon/peer_status.h"

#include <algorithm>

#include "platform/net/ip.h"

namespace qv::daemon {
namespace {

std::string firstMeshIP(const types::Node& node) {
  return node.MeshIPs.empty() ? std::string() : node.MeshIPs.front();
}

}  // namespace

PeerStatus peerStatusFromNode(const types::Node& node) {
  return {.Name = node.Name,
          .MeshIP = firstMeshIP(node),
          .KeyShort = node.Key.ShortString(),
          .Role = node.Role,
          .Platform = node.Platform,
          .RemoteAccessAllowed = node.RemoteAccessAllowed,
          .Online = node.Online,
          .PathType = std::string(kPathNone)};
}

std::optional<ExitClientStatus> exitClientStatus(std::string_view self_id,
                                                 const types::Node& node) {
  // An empty self_id yields no entry, so a node with an empty SelectedExitID is never reported as
  // the client of a daemon that has no ID yet.
  if (self_id.empty() || node.SelectedExitID != self_id) return std::nullopt;
  std::string_view state = kClientConnecting;
  if (!node.Online) {
    state = kClientOffline;
  } else if (node.ActiveExitID == self_id) {
    state = kClientActive;
  }
  return ExitClientStatus{.Name = node.Name,
                          .MeshIP = firstMeshIP(node),
                          .State = std::string(state),
                          .Online = node.Online,
                          .LastSeen = node.LastSeen};
}

bool peerMatches(const types::Node& node, std::string_view name) {
  // An empty choice means going direct; a nameless exit must not be taken for it.
  if (node.Role != types::kRoleExit || name.empty()) return false;
  if (node.Name == name) return true;
  // The map's own spelling (what the status shows) or the address's canonical text.
  return std::any_of(node.MeshIPs.begin(), node.MeshIPs.end(), [&](const std::string& ip) {
    if (ip == name) return true;
    // Reparsing lets a listed address whose text is not in canonical form still match the
    // canonical text the user typed. An entry that does not parse can only match by exact text.
    auto a = net::ParseAddr(ip);
    return a.ok() && a->String() == name;
  });
}

}  // namespace qv::daemon
