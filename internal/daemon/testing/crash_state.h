// Two versions of every state file, of different lengths, that qv-state-crash writes in turn
// and its test expects to find whole: exactly one of them, or none.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/daemon/secret_store.h"
#include "internal/types/key.h"
#include "internal/types/records.h"

namespace qv::daemon::testing {

inline constexpr std::string_view kCrashCoordURL = "https://coord.crash.example";
inline constexpr std::string_view kCrashRole = "plain";

struct StateVersion {
  std::string node_id;
  std::string session_token;
  std::string preferred_exit;
  bool internet_fallback = false;
  types::Netmap netmap;  // about a megabyte of JSON
  pqSecretMap secrets;
};

// Both versions for the node with this private key (the maps carry its public key).
std::array<StateVersion, 2> CrashStateVersions(const types::Key& private_key);

}  // namespace qv::daemon::testing
