// Pieces the daemon benchmarks share: a scratch state folder and made-up peer addresses.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/bytes.h"

namespace qv::bench {

// A fresh folder below the system's temporary folder, removed with its content at the end; path
// is "" when it could not be made.
struct Folder {
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string path;
};

// The IPv4 address a.x.y.z whose last three bytes are u's, so each peer number gets its own.
inline std::string Quad(uint32_t a, uint32_t u) {
  return StrCat(a, ".", (u >> 16) & 0xff, ".", (u >> 8) & 0xff, ".", u & 0xff);
}

}  // namespace qv::bench
