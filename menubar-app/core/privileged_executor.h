// Running a tool as administrator, in the shape of the system's calls for it: an authorisation
// is made, the execute function is looked up at run time, and the tool runs with one socket end
// joined to its standard input and output. Handles are opaque; zero is none. Every method may
// block (the administrator prompt) and is called off the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace qv::app {

class PrivilegedExecutor {
 public:
  using Authorization = uintptr_t;
  using Function = uintptr_t;

  virtual ~PrivilegedExecutor() = default;

  // A status (0: success) and, on success, the authorisation in out.
  virtual int32_t createAuthorization(uint32_t flags, Authorization& out) = 0;
  virtual void freeAuthorization(Authorization authorization, uint32_t flags) = 0;

  // Opens the library at libraryPath and looks symbol up in it; 0 when either fails (the
  // library is then closed again).
  virtual Function lookUpExecute(const std::string& libraryPath, const std::string& symbol) = 0;
  // Closes what lookUpExecute opened.
  virtual void closeExecute(Function function) = 0;

  // Runs tool with no arguments under authorization. A status (0: success) and, on success, in
  // socket a descriptor joined to the tool's standard input and output that the caller owns and
  // closes; -1 when there is none.
  virtual int32_t execute(Function function, Authorization authorization, const std::string& tool,
                          uint32_t options, int& socket) = 0;
};

}  // namespace qv::app
