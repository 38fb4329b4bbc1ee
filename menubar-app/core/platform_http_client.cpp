#include "menubar-app/core/platform_http_client.h"

#include <algorithm>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/net/tcp.h"

namespace qv::app {

struct PlatformHttpClient::Job {
  HttpRequest request;
  HttpCompletion done;
  CancelFunc cancel;  // set while it runs
};

namespace {

http::Dialer PlainHTTPDialer() {
  return [](const Context& ctx, std::string_view scheme,
            std::string_view host_port) -> Result<std::unique_ptr<net::Conn>> {
    // Sending plain bytes to a TLS port would only fail later and less clearly.
    if (scheme != "http") return Error::New(StrCat("http: scheme ", scheme, " not supported"));
    return net::DialTCP(ctx, host_port);
  };
}

}  // namespace

PlatformHttpClient::PlatformHttpClient(MainExecutor& executor, PlatformHttpOptions options)
    : executor_(executor), opt_(std::move(options)) {
  http::ClientOptions co;
  co.dialer = opt_.dialer ? opt_.dialer : PlainHTTPDialer();
  co.max_response_body = opt_.max_response_body;
  // A fresh connection for every request: a kept-alive one that the daemon closed between two
  // polls would fail a change, and a change is not retried. On loopback a connection is cheap.
  co.max_idle_per_host = 0;
  client_ = std::make_unique<http::Client>(std::move(co));
  const size_t n = std::max<size_t>(1, opt_.workers);
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

PlatformHttpClient::~PlatformHttpClient() {
  life_->alive.store(false);
  {
    qv::MutexLock lock(mu_);
    stopping_ = true;
    queue_.clear();
    for (auto& j : running_) {
      if (j->cancel) j->cancel();
    }
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void PlatformHttpClient::send(HttpRequest request, HttpCompletion done) {
  auto job = std::make_shared<Job>();
  job->request = std::move(request);
  job->done = std::move(done);
  qv::MutexLock lock(mu_);
  // Only the destructor stops the client, and nothing sends from inside it.
  if (stopping_) return;
  queue_.push_back(std::move(job));
  cv_.notify_one();
}

void PlatformHttpClient::deliver(HttpCompletion done, Result<HttpResponse> result) {
  executor_.post([life = life_, done = std::move(done), result = std::move(result)]() mutable {
    if (life->alive.load()) done(std::move(result));
  });
}

void PlatformHttpClient::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    CancelContext cc;
    {
      qv::UniqueLock lock(mu_);
      cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      const Duration timeout =
          job->request.timeout > Duration{} ? job->request.timeout : opt_.default_timeout;
      cc = WithTimeout(Background(), timeout);
      job->cancel = cc.cancel;
      running_.push_back(job);
    }

    http::Request req;
    req.method = job->request.method;
    req.url = job->request.url;
    req.body = job->request.body;
    for (const auto& [name, value] : job->request.headers) req.header.Add(name, value);
    Result<http::Response> r = client_->Do(cc.ctx, req);
    cc.cancel();
    Result<HttpResponse> out = r.ok() ? Result<HttpResponse>(HttpResponse{
                                            .status = r->status,
                                            .headers = r->header.fields(),
                                            .body = std::move(r->body),
                                        })
                                      : Result<HttpResponse>(r.error());
    {
      qv::MutexLock lock(mu_);
      running_.erase(std::find(running_.begin(), running_.end(), job));
      // Torn down while it ran: the completion must not outlive the client.
      if (stopping_) return;
    }
    deliver(std::move(job->done), std::move(out));
  }
}

}  // namespace qv::app
