// The local API's two web pages, built into the daemon: "status.html" and "privacy.html".
#pragma once

#include <span>

#include "platform/base/embedded_files.h"

namespace qv::daemon {
std::span<const EmbeddedFile> WebPages();
}
