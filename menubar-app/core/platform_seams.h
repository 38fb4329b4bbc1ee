// The small platform seams the core calls: the system's preferred languages, the workspace that
// opens addresses, and modal alerts.
#pragma once

#include <string>
#include <vector>

namespace qv::app {

class PreferredLanguages {
 public:
  virtual ~PreferredLanguages() = default;
  // BCP 47 tags, most preferred first ("zh-CN", "en-US"); may be empty.
  virtual std::vector<std::string> preferredLanguages() const = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens url with the system's handler for its scheme; false when nothing opened it.
  virtual bool open(const std::string& url) = 0;
};

enum class AlertStyle { informational, warning, critical };

struct Alert {
  AlertStyle style = AlertStyle::informational;
  std::string message;
  std::string informativeText;
  std::vector<std::string> buttons;  // first is the default button
  bool operator==(const Alert&) const = default;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Runs alert modally; the index of the button pressed, or -1 for any other ending.
  virtual int run(const Alert& alert) = 0;
};

}  // namespace qv::app
