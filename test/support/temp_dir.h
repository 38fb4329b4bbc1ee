// A fresh folder below the system's temporary folder for one test.
#pragma once

#include <string>
#include <string_view>

namespace qv::testsupport {

// Made on construction (a failure to make it fails the running test), removed with everything
// in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  // The folder; "" when it could not be made.
  const std::string& path() const { return path_; }
  // The path of name inside the folder.
  std::string File(std::string_view name) const;
  // Writes text to name inside the folder, failing the running test when it cannot.
  void WriteFile(std::string_view name, std::string_view text) const;

 private:
  std::string path_;
};

// The whole content of a file, "" when it cannot be read (tests compare it with what they wrote).
std::string ReadFile(const std::string& path);

}  // namespace qv::testsupport
