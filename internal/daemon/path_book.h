// Each peer's direct-path bookkeeping: its path and probe state, the endpoints it was last seen
// advertising, the type of path recorded for it and where it appears in the status record. What
// map application, the probes and the relay switch loop share under the daemon's mu_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/daemon/status/status.h"
#include "internal/magicsock/peer_path.h"
#include "internal/types/key.h"

namespace qv::daemon {

struct pathBook {
  std::unordered_map<types::Key, std::shared_ptr<magicsock::PeerPath>> paths;
  std::unordered_map<types::Key, std::string> pathType;  // "direct", "relay" or "-"
  std::unordered_map<types::Key, bool> probing;
  std::unordered_map<types::Key, std::string> epSeen;  // advertised endpoints joined by NUL
  // Where each peer's key appears in the status record's Peers, so recording a path type does
  // not walk every entry; checked against the entries before use.
  std::unordered_map<std::string, std::vector<size_t>> pathStatusIndex;
  std::pair<uint64_t, size_t> pathStatusIndexFor{};  // the record's version and peer count
  // A re-application for confirmed paths is running; another is due after it.
  bool reapplyRunning = false;
  bool reapplyAgain = false;

  // The recorded type, empty when none.
  std::string currentPathTypeLocked(const types::Key& key) const;
  // The indices in peers, the Peers of the status record at version, whose KeyShort is
  // short_key; null when none. Rebuilds the index when it no longer matches them.
  const std::vector<size_t>* pathStatusEntries(const std::string& short_key,
                                               const std::vector<PeerStatus>& peers,
                                               uint64_t version);
  // True when this caller is to run the re-application; false when one is running, which then
  // runs once more.
  bool startReapply();
  // After a re-application: true when none more is due, which ends the run.
  bool finishReapply();
};

}  // namespace qv::daemon
