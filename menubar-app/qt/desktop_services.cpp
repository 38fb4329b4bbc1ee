#include "menubar-app/qt/desktop_services.h"

#include <syslog.h>

#include <QDesktopServices>
#include <QUrl>

namespace qv::app::qt {

bool DesktopWorkspace::open(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.scheme().isEmpty()) return false;
  return QDesktopServices::openUrl(u);
}

Syslog::Syslog(const char* ident) { openlog(ident, LOG_PID, LOG_USER); }

Syslog::~Syslog() { closelog(); }

void Syslog::log(const std::string& line) { syslog(LOG_NOTICE, "%s", line.c_str()); }

}  // namespace qv::app::qt
