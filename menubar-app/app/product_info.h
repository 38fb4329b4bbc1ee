// The app's version text and its help page.
#pragma once

#include <string>

#include "menubar-app/core/bundle.h"
#include "menubar-app/core/platform_seams.h"

namespace qv::app::ProductInfo {

// The maker's help page, a build setting (QV_APP_HELP_URL).
extern const char* const kHelpURL;
inline constexpr const char* kVersionKey = "CFBundleShortVersionString";
inline constexpr const char* kNoVersion = "\u2014";

// The bundle's version text, or a single em dash when it has none that is text.
std::string version(const Bundle& bundle);
// Opens the help page in the default browser; an address that does not parse opens nothing.
void openHelp(Workspace& workspace);

}  // namespace qv::app::ProductInfo
