#include "menubar-app/app/product_info.h"

#ifndef QV_APP_HELP_URL
#error "QV_APP_HELP_URL must give the help page's address"
#endif

namespace qv::app::ProductInfo {

const char* const kHelpURL = QV_APP_HELP_URL;

std::string version(const Bundle& bundle) {
  return bundle.infoString(kVersionKey).value_or(kNoVersion);
}

void openHelp(Workspace& workspace) { (void)workspace.open(kHelpURL); }

}  // namespace qv::app::ProductInfo
