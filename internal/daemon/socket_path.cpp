#include "internal/daemon/socket_path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace qv::daemon {

std::string installedMacOSSocketPath() { return "/var/run/quorvalen.sock"; }

namespace {

std::string nonEmpty(const Getenv& getenv, const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string runtimeDir(const Getenv& getenv) {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (std::string v = nonEmpty(getenv, name); !v.empty()) return v;
  }
  return "/tmp";
}

std::string DefaultSocketPath(const Getenv& getenv, const FileExists& exists) {
  if (std::string v = nonEmpty(getenv, "QUORVALEN_SOCKET"); !v.empty()) return v;
  if (exists(std::string(kLaunchdJobPath))) return installedMacOSSocketPath();
  return CleanPath(runtimeDir(getenv) + "/" + std::string(kSocketFileName));
}

std::string DefaultSocketPath(const Getenv& getenv) {
  return DefaultSocketPath(getenv, [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  });
}

std::string DefaultSocketPath() {
  return DefaultSocketPath([](const char* name) { return std::getenv(name); });
}

Error ValidateSocketPath(std::string_view path) {
  if (path.size() >= kMaxSocketPathBytes) {
    return Error::New("socket path too long (" + std::to_string(path.size()) + " >= " +
                      std::to_string(kMaxSocketPathBytes) + " bytes): " + std::string(path) +
                      " — set a shorter -socket or $QUORVALEN_SOCKET");
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."; "/.." is "/"
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace qv::daemon
