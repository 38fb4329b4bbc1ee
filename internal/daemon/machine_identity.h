// The machine identity: a stable text that ties the node key to the Mac it runs on, from the
// hardware UUID or, on a Mac that reports none, from an installation identity kept in the state
// directory.
#pragma once

#include <string>
#include <string_view>

#include "internal/types/key.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/proc/runner.h"

namespace qv::daemon {

inline constexpr std::string_view kMachineBindingFile = "machine.binding";

// The IOPlatformUUID of the platform expert device, trimmed; may be empty. Runs ioreg by its
// macOS path through tools (a ToolRunner over the real tools on a Mac), standard output only.
Result<std::string> platformMachineID(const Context& ctx, proc::CommandRunner& tools);

// The installation identity in "machine.binding" (32 random bytes, URL-alphabet base64 without
// padding), created exclusively when missing and never replaced.
Result<std::string> loadOrCreateInstallationID(std::string_view dir);

// URL-alphabet base64 without padding (43 characters) of SHA-256 over the machine-identity
// label, the trimmed ID, a zero byte and the public key.
std::string deriveMachineIdentity(std::string_view id, const types::Key& public_key);

// The identity for this Mac and node key: from the hardware UUID, else the installation one.
Result<std::string> loadMachineIdentity(std::string_view dir, const types::Key& public_key,
                                        proc::CommandRunner& tools);

}  // namespace qv::daemon
