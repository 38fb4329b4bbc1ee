// Fakes of the platform seams for tests: a workspace that records what it opened, fixed preferred
// languages, and alerts that answer with a chosen button.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "menubar-app/core/platform_seams.h"

namespace qv::app::testing {

class RecordingWorkspace final : public Workspace {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return accept;
  }
  std::vector<std::string> opened;
  bool accept = true;
};

class FixedLanguages final : public PreferredLanguages {
 public:
  std::vector<std::string> preferredLanguages() const override { return languages; }
  std::vector<std::string> languages{"en-US"};
};

// Presses a chosen button; onRun runs inside the modal, before the answer.
class ScriptedAlerts final : public AlertPresenter {
 public:
  int run(const Alert& alert) override {
    shown.push_back(alert);
    if (onRun) onRun();
    return answer;
  }
  std::vector<Alert> shown;
  int answer = 1;
  std::function<void()> onRun;
};

}  // namespace qv::app::testing
