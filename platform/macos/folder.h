// A tool folder: every macOS tool path below root as a link to the stand-in, its mode, an empty
// tool state and the var/run folder the kill switch keeps its files in.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace qv::macos {

// Makes or refreshes the folder at root for the stand-in binary standin in mode ("record" or
// "translate"); links and state already there are replaced or kept as they are.
Error MakeToolFolder(std::string_view root, std::string_view standin, std::string_view mode);

}  // namespace qv::macos
