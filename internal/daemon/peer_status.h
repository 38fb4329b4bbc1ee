// Status entries built from the nodes of a network map, and the rule that matches the user's
// exit choice against a node.
#pragma once

#include <optional>
#include <string_view>

#include "internal/daemon/status/status.h"
#include "internal/types/records.h"

namespace qv::daemon {

// The node's entry with path type "-": names and roles copied unchecked, the first mesh
// address or the empty text.
PeerStatus peerStatusFromNode(const types::Node& node);

// The node as an exit client of the node with self_id, when it selected that node as its exit:
// "offline" unless it is online, else "active" once it uses the exit, else "connecting".
std::optional<ExitClientStatus> exitClientStatus(std::string_view self_id, const types::Node& node);

// An exit-role node whose name, or one of its mesh addresses as the map spells it or as its
// canonical text, is exactly name; an empty name matches none.
bool peerMatches(const types::Node& node, std::string_view name);

}  // namespace qv::daemon
