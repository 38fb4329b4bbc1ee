#include "menubar-app/core/root_tool.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/base/bytes.h"

namespace qv::app {
namespace {

// One path: root's, not writable by group or others, and of the expected type. lstat, so that a
// link is judged as the entry in its folder; where it leads is checked on its own.
Error checkEntry(const std::string& path, bool wantFile) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, path);
  if (S_ISLNK(st.st_mode)) return Error();
  if (wantFile ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
    return Error::New(StrCat(path, wantFile ? " is not a regular file" : " is not a folder"));
  }
  if (st.st_uid != 0) return Error::New(StrCat(path, " is owned by uid ", st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::New(StrCat(path, " is writable by others than root"));
  }
  return Error();
}

// The path itself and each folder above it.
Error checkChain(const std::string& path) {
  if (Error e = checkEntry(path, true); !e.ok()) return e;
  std::string_view p(path);
  while (true) {
    size_t slash = p.find_last_of('/');
    p = slash == 0 ? std::string_view("/") : p.substr(0, slash);
    if (Error e = checkEntry(std::string(p), false); !e.ok()) return e;
    if (p == "/") return Error();
  }
}

}  // namespace

Error checkRootOwnedTool(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') {
    return Error::New(StrCat("tool path ", path, " is not an absolute file path"));
  }
  if (Error e = checkChain(path); !e.ok()) return Wrap(e, "tool check");
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return Wrap(Error::FromErrno(errno, path), "tool check");
  if (real.get() != path) {
    if (Error e = checkChain(real.get()); !e.ok()) return Wrap(e, "tool check");
  }
  return Error();
}

}  // namespace qv::app
