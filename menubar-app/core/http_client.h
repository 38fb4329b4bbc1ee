// The app's HTTP: requests go to a worker and their completions always come back on the main
// executor, so the caller's code never runs on another thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "menubar-app/core/executor.h"
#include "platform/base/result.h"

namespace qv::app {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  // Zero: the client's default time-out.
  Duration timeout{};
  HttpHeaders headers{};
  std::string body{};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers{};
  std::string body{};
};

using HttpCompletion = std::function<void(Result<HttpResponse>)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends request off the main thread; done runs on the main executor exactly once, with the
  // response or the transport error.
  virtual void send(HttpRequest request, HttpCompletion done) = 0;
};

}  // namespace qv::app
