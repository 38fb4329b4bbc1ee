// The updater's network: HTTPS over our own HTTP client and TLS, each transfer on a worker
// thread whose completion is posted to the main executor.
#pragma once

#include <list>
#include <memory>
#include <thread>

#include "menubar-app/core/executor.h"
#include "menubar-app/core/update_session.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/http/client.h"
#include "platform/tls/config.h"

namespace qv::app {

struct HttpsUpdateSessionOptions {
  // Trust anchors for the servers' certificates; nullptr: the system's.
  std::shared_ptr<const tls::TrustAnchors> roots{};
  // Opens the TCP connection under TLS; unset: TCP to the host the address names.
  http::Dialer tcpDialer{};
  // Bounds a whole transfer, redirects and body included.
  Duration resourceTimeout = std::chrono::seconds(120);
  // Longest wait for the next bytes when a request sets none.
  Duration idleTimeout = std::chrono::seconds(20);
  // Redirects followed at most, each only to https on the download host.
  int maxRedirects = 10;
};

class HttpsUpdateSession final : public UpdateSession {
 public:
  HttpsUpdateSession(MainExecutor& executor, HttpsUpdateSessionOptions options = {});
  // Ends every transfer and waits for its worker; completions not yet posted are dropped.
  ~HttpsUpdateSession() override;
  HttpsUpdateSession(const HttpsUpdateSession&) = delete;
  HttpsUpdateSession& operator=(const HttpsUpdateSession&) = delete;

  void fetch(UpdateRequest request, size_t maxBody,
             std::function<void(Result<FetchResult>)> done) override;
  void download(UpdateRequest request, std::filesystem::path file, int64_t maxBytes,
                std::function<void(Result<DownloadResult>)> done) override;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void start(std::function<void(const Context&)> work);

  MainExecutor& executor_;
  HttpsUpdateSessionOptions options_;
  CancelContext cancel_;

  qv::Mutex mu_;  // guards workers_
  std::list<Worker> workers_;
};

}  // namespace qv::app
