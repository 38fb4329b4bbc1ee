// The system log: one line per event the user or an administrator may look for later.
#pragma once

#include <string>

namespace qv::app {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void log(const std::string& line) = 0;
};

}  // namespace qv::app
