// The app's HTTP client over the project's own HTTP/1.1 client: requests run on a few worker
// threads, each bounded by its time-out, and completions come back on the main executor. No proxy
// is ever consulted. Create and destroy it on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "menubar-app/core/executor.h"
#include "menubar-app/core/http_client.h"
#include "platform/base/mutex.h"
#include "platform/http/client.h"

namespace qv::app {

using namespace std::chrono_literals;

// Time-out of a request that names none.
inline constexpr Duration kDefaultHttpTimeout = 60s;
// Largest response body taken in; a larger one fails the request (a status answer is a few kB).
inline constexpr size_t kDefaultMaxResponseBody = 4 << 20;
// Requests in flight at once; later ones wait for a free worker.
inline constexpr size_t kDefaultHttpWorkers = 4;

struct PlatformHttpOptions {
  size_t workers = kDefaultHttpWorkers;
  Duration default_timeout = kDefaultHttpTimeout;
  size_t max_response_body = kDefaultMaxResponseBody;
  // How connections are made; unset: plain TCP, and only for "http" URLs.
  http::Dialer dialer{};
};

class PlatformHttpClient final : public HttpClient {
 public:
  // The workers start here, so they live in the network namespace of the calling thread.
  PlatformHttpClient(MainExecutor& executor, PlatformHttpOptions options = {});
  // Cancels what is in flight, drops what waits and joins the workers; no completion runs
  // afterwards, also none already posted to the executor.
  ~PlatformHttpClient() override;
  PlatformHttpClient(const PlatformHttpClient&) = delete;
  PlatformHttpClient& operator=(const PlatformHttpClient&) = delete;

  void send(HttpRequest request, HttpCompletion done) override;

 private:
  struct Job;
  // Shared with the completions posted to the executor: they run only while it is true.
  struct Life {
    std::atomic<bool> alive{true};
  };

  void work();
  void deliver(HttpCompletion done, Result<HttpResponse> result);

  MainExecutor& executor_;
  PlatformHttpOptions opt_;
  std::unique_ptr<http::Client> client_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();

  qv::Mutex mu_;
  qv::CondVar cv_;
  std::deque<std::shared_ptr<Job>> queue_ QV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Job>> running_ QV_GUARDED_BY(mu_);
  bool stopping_ QV_GUARDED_BY(mu_) = false;

  std::vector<std::thread> workers_;
};

}  // namespace qv::app
