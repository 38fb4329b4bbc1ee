// The application's delegate: once launching has finished, the location-privacy reminder is
// shown a second later (unless the user dismissed it before).
#pragma once

#include <functional>

#include "menubar-app/core/executor.h"

namespace qv::app {

class AppDelegate {
 public:
  static constexpr Duration kReminderDelay = std::chrono::seconds(1);

  // Schedules reminder once on the main executor, kReminderDelay from now.
  void applicationDidFinishLaunching(MainExecutor& main, std::function<void()> reminder) {
    main.postAfter(kReminderDelay, std::move(reminder));
  }
};

}  // namespace qv::app
