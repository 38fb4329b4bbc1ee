// Before the app asks for administrator rights to run an installed tool, the tool must be one
// that only root could have put there: otherwise anyone able to replace it would run as root the
// moment the user types the administrator's password.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace qv::app {

// Ok when path is an absolute path to a regular file that is owned by root and writable by
// nobody else (no group or other write bit), and every folder above it up to "/" is too; the
// check follows symbolic links and applies to both the path as written and where it leads.
// Otherwise an error naming the first offending path.
Error checkRootOwnedTool(const std::string& path);

}  // namespace qv::app
