// The workspace and the system log on a Linux desktop: addresses open through the desktop's
// handlers, and log lines go to syslog.
#pragma once

#include "menubar-app/core/platform_seams.h"
#include "menubar-app/core/system_log.h"

namespace qv::app::qt {

class DesktopWorkspace final : public Workspace {
 public:
  // An address that does not parse opens nothing.
  bool open(const std::string& url) override;
};

class Syslog final : public SystemLog {
 public:
  // Lines are sent as ident, with the process id, to the user facility.
  explicit Syslog(const char* ident = "QuorvalenMenuApp");
  ~Syslog() override;
  void log(const std::string& line) override;
};

}  // namespace qv::app::qt
