// The daemon's status record as the local API serves it and its clients decode it: the state, the
// applied map's nodes with their path types, the exit choice and the exit clients of this node.
// Every record is a plain value; the JSON keys, their order and the omitted-when-empty fields
// bind the command-line client and the menu-bar app alike (status_json.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time_text.h"

namespace qv::daemon {

// The daemon's lifecycle state as text.
using BackendState = std::string;
inline constexpr std::string_view kStateStopped = "Stopped";
inline constexpr std::string_view kStateStarting = "Starting";
inline constexpr std::string_view kStateRunning = "Running";

// A peer's path type.
inline constexpr std::string_view kPathNone = "-";
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathRelay = "relay";
inline constexpr std::string_view kPathExit = "exit";

// An exit client's state.
inline constexpr std::string_view kClientActive = "active";
inline constexpr std::string_view kClientConnecting = "connecting";
inline constexpr std::string_view kClientOffline = "offline";

// One node of the applied map, or the own node.
struct PeerStatus {
  std::string Name{};                // name
  std::string MeshIP{};              // meshIP: the first mesh address, or empty
  std::string KeyShort{};            // keyShort
  std::string Role{};                // role, as the map gives it
  std::string Platform{};            // platform, omitted when empty
  bool RemoteAccessAllowed = false;  // remoteAccessAllowed, omitted when false
  bool Online = false;               // online
  std::string PathType{};            // pathType: "-", "direct", "relay" or "exit"
  bool operator==(const PeerStatus&) const = default;
};

// A peer that selected this node as its exit.
struct ExitClientStatus {
  std::string Name{};    // name
  std::string MeshIP{};  // meshIP
  std::string State{};   // state: "active", "connecting" or "offline"
  bool Online = false;   // online
  // lastSeen: written with the offset it was received in; the zero time when the map had none.
  OffsetTime LastSeen{};
  bool operator==(const ExitClientStatus&) const = default;
};

struct Status {
  BackendState State{};                         // state
  std::string CoordURL{};                       // coordURL, exactly as configured
  uint64_t Version = 0;                         // netmapVersion
  PeerStatus Self{};                            // self
  std::vector<PeerStatus> Peers{};              // peers: null when there are none
  bool EnrollmentRequired = false;              // enrollmentRequired
  std::string ActiveExit{};                     // activeExit
  std::string SelectedExit{};                   // selectedExit, omitted when empty
  bool ExitTrafficVerified = false;             // exitTrafficVerified
  bool KillSwitch = false;                      // killSwitch
  bool InternetFallback = false;                // internetFallback
  std::string DNS{};                            // dns: "system" or the tunnel resolver in use
  std::vector<ExitClientStatus> ExitClients{};  // exitClients, omitted when empty
  bool operator==(const Status&) const = default;
};

}  // namespace qv::daemon
