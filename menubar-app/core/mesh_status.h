// The app's own model of the daemon's status record, and the rules that turn it into the app's
// connection phase. The daemon's types are not shared: the app reads only what it shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace qv::app {

struct SelfNode {
  std::string name;
  std::string meshIP;
  std::optional<std::string> role;
  bool operator==(const SelfNode&) const = default;
};

struct Peer {
  std::string name;
  std::string meshIP;
  std::string role;
  bool online = false;
  std::string pathType;
  std::optional<std::string> platform;
  std::optional<bool> remoteAccessAllowed;
  // meshIP + "|" + name: the panel's lists are keyed by it.
  std::string id() const { return meshIP + "|" + name; }
  bool operator==(const Peer&) const = default;
};

struct ExitClient {
  std::string name;
  std::string meshIP;
  std::string state;
  bool online = false;
  std::string lastSeen;  // the daemon's RFC 3339 text, never parsed
  std::string id() const { return meshIP + "|" + name; }
  bool operator==(const ExitClient&) const = default;
};

struct MeshStatus {
  std::string state;
  bool enrollmentRequired = false;
  SelfNode selfNode;
  std::vector<Peer> peers;
  std::string activeExit;
  std::string selectedExit;
  bool exitTrafficVerified = false;
  bool killSwitch = false;
  std::optional<bool> internetFallback;
  std::vector<ExitClient> exitClients;
  bool operator==(const MeshStatus&) const = default;
};

// A larger answer is refused unread: a status of a thousand peers is about 200 KB.
inline constexpr size_t kMaxStatusBytes = size_t{8} << 20;

// Decodes one status answer: the whole record, or an error naming the first key that failed.
Result<MeshStatus> decodeMeshStatus(std::string_view json);

enum class LocalConnectionPhase { disconnected, enrollment, connecting, connected };

// The local enrollment marker; only its existence is ever tested.
inline constexpr const char* kEnrolledMarkerPath = "/var/db/quorvalen/enrolled";

LocalConnectionPhase localConnectionPhase(const std::optional<MeshStatus>& status, bool reachable,
                                          bool locallyEnrolled);
bool shouldShowEnrollment(const std::optional<MeshStatus>& status, bool locallyEnrolled);

}  // namespace qv::app
