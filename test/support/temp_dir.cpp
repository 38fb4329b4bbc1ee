/*
 * Makes a unique folder under the system temporary folder with mkdtemp, failing the test and
 * leaving path_ empty when that fails, so ok() is false and the destructor removes nothing. Files
 * are written and read in binary mode, so text compares byte for byte.
 */
#include "test/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qv::testsupport {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX inside tmpl's own buffer, so tmpl then holds the real
  // name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

void TempDir::WriteFile(std::string_view name, std::string_view text) const {
  std::ofstream out(File(name), std::ios::binary);
  out << text;
  // Closing before the check makes a failed final flush count as a failed write.
  out.close();
  EXPECT_TRUE(out.good()) << "write " << File(name);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qv::testsupport
