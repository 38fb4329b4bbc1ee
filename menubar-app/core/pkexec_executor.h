// Privileged execution on Linux: polkit's pkexec runs the tool as root, asking for an
// administrator's password through the session's authentication agent when the tool starts.
// There is no authorisation to make beforehand and no library to open: the authorisation is a
// token, and looking the execute function up finds the launcher.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "menubar-app/core/privileged_executor.h"
#include "platform/base/mutex.h"

namespace qv::app {

class PkexecExecutor final : public PrivilegedExecutor {
 public:
  static constexpr const char* kPkexec = "/usr/bin/pkexec";

  // launcher runs "launcher tool" with the tool's standard input and output on the socket.
  explicit PkexecExecutor(std::string launcher = kPkexec) : launcher_(std::move(launcher)) {}

  int32_t createAuthorization(uint32_t flags, Authorization& out) override;
  void freeAuthorization(Authorization authorization, uint32_t flags) override;
  // 0 when the launcher is missing or cannot be run; the library and symbol are the Mac's.
  Function lookUpExecute(const std::string& libraryPath, const std::string& symbol) override;
  // Waits for the tools this function started: the caller closes once the tool's output ended.
  void closeExecute(Function function) override;
  // The status is an errno value when the launcher could not be started.
  int32_t execute(Function function, Authorization authorization, const std::string& tool,
                  uint32_t options, int& socket) override;

 private:
  const std::string launcher_;
  std::atomic<uintptr_t> next_{1};
  qv::Mutex mu_;
  std::map<Function, std::vector<pid_t>> children_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::app
