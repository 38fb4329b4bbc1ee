// The catalog files built into the program.
#pragma once

#include <span>

#include "platform/base/embedded_files.h"

namespace qv::i18n {
std::span<const EmbeddedFile> LocaleFiles();
}
