// A read-only file set built into the program (see qv_embed in cmake/qv.cmake).
#pragma once

#include <span>
#include <string_view>

namespace qv {

struct EmbeddedFile {
  std::string_view name;  // relative path, "/"-separated
  std::string_view data;
};

// The file of the set with exactly this name, or nullptr.
inline const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace qv
