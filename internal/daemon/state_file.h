// Reading one file of the state directory. Every such file is treated as hostile input: reads
// are bounded, and only a regular file is read (a FIFO or device placed there must not hang or
// flood start-up).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace qv::daemon {

class StateFile {
 public:
  // A missing file fails with kind kNotFound ("open <path>: no such file or directory").
  static Result<StateFile> Open(std::string path);

  StateFile(StateFile&& other) noexcept;
  StateFile& operator=(StateFile&&) = delete;
  StateFile(const StateFile&) = delete;
  ~StateFile();

  // Sets the mode to 0600 through the open descriptor.
  Error Secure() const;
  // Up to limit + 1 bytes from the start, so a caller sees that the file is larger than limit
  // without taking in the rest.
  Result<std::string> Read(size_t limit) const;

  const std::string& path() const { return path_; }

 private:
  StateFile(int fd, std::string path, size_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_;
  std::string path_;
  size_t size_;  // at opening, to size the read buffer
};

// dir joined with a file name.
std::string statePath(std::string_view dir, std::string_view name);

}  // namespace qv::daemon
