// Modal alerts as message boxes: the style's icon, the message and informative text as plain
// text, and the buttons in the order given, the first the default.
#pragma once

#include "menubar-app/core/platform_seams.h"

namespace qv::app::qt {

class MessageBoxAlerts final : public AlertPresenter {
 public:
  // An alert without buttons gets the platform's single OK button, index 0.
  int run(const Alert& alert) override;
};

}  // namespace qv::app::qt
