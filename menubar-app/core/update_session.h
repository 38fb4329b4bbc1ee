// How the updater reaches the network: a feed fetch and a package download, both off the main
// thread, each completing once on the main executor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "menubar-app/core/executor.h"
#include "menubar-app/core/http_client.h"
#include "platform/base/result.h"

namespace qv::app {

struct UpdateRequest {
  std::string url;
  HttpHeaders headers{};
  // Longest wait for the next bytes of the answer; zero: the session's default.
  Duration timeout{};
};

// What the updater may look at in an answer.
struct UpdateResponse {
  // False when the answer did not come over HTTP (a fake session's file answer, say).
  bool http = true;
  int status = 0;
  // The address that produced the answer, after redirects; "" when there is none.
  std::string url;
};

struct FetchResult {
  UpdateResponse response;
  // At most maxBody + 1 bytes: one byte more than allowed says the body was longer.
  std::string body;
};

struct DownloadResult {
  UpdateResponse response;
  // The answer's body went past maxBytes and the transfer was stopped there.
  bool exceededLimit = false;
};

class UpdateSession {
 public:
  virtual ~UpdateSession() = default;
  // GET request; keeps at most maxBody + 1 bytes of the body and stops reading there.
  virtual void fetch(UpdateRequest request, size_t maxBody,
                     std::function<void(Result<FetchResult>)> done) = 0;
  // GET request, the body written to file (which exists and is truncated first). Stops as soon as
  // more than maxBytes arrive; the file then holds what came before the stop.
  virtual void download(UpdateRequest request, std::filesystem::path file, int64_t maxBytes,
                        std::function<void(Result<DownloadResult>)> done) = 0;
};

}  // namespace qv::app
