// Everything the core reaches outside itself, handed in once by the program that runs it: no
// globals, so each test builds its own.
#pragma once

#include <functional>
#include <memory>

#include "menubar-app/core/defaults.h"
#include "menubar-app/core/executor.h"
#include "menubar-app/core/http_client.h"
#include "menubar-app/core/location_manager.h"
#include "menubar-app/core/platform_seams.h"

namespace qv::app {

struct AppEnv {
  MainExecutor& executor;
  Defaults& defaults;
  PreferredLanguages& languages;
  Workspace& workspace;
  AlertPresenter& alerts;
  HttpClient& http;
  // Makes the location manager a reporter owns.
  std::function<std::unique_ptr<LocationManager>()> makeLocationManager;
};

}  // namespace qv::app
