#include "platform/macos/folder.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/macos/tools.h"

namespace qv::macos {

Error MakeToolFolder(std::string_view root_text, std::string_view standin, std::string_view mode) {
  namespace fs = std::filesystem;
  if (mode != "record" && mode != "translate") {
    return Error::New("tool folder: unknown mode \"" + std::string(mode) + "\"");
  }
  const fs::path root(root_text);
  std::error_code ec;
  auto fail = [&](const fs::path& p) {
    return Error::New("tool folder: " + p.string() + ": " + ec.message());
  };
  for (const auto& t : Tools()) {
    const fs::path link = root / fs::path(t.path).relative_path();
    if (fs::create_directories(link.parent_path(), ec); ec) return fail(link.parent_path());
    fs::remove(link, ec);
    if (fs::create_symlink(fs::path(standin), link, ec); ec) return fail(link);
  }
  for (const fs::path& dir : {root / "standin" / "state", root / "var" / "run"}) {
    if (fs::create_directories(dir, ec); ec) return fail(dir);
  }
  const fs::path mode_file = root / "standin" / "mode";
  std::ofstream f(mode_file, std::ios::trunc);
  f << mode << "\n";
  if (!f.flush()) return Error::New("tool folder: write " + mode_file.string());
  return {};
}

}  // namespace qv::macos
