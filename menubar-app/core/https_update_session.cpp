#include "menubar-app/core/https_update_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>

#include "menubar-app/core/update_security.h"
#include "platform/base/bytes.h"
#include "platform/tls/tls.h"

namespace qv::app {
namespace {

// Every read and write must make progress within idle; a stalled server ends the transfer. A
// deadline the client sets itself still applies when it is earlier.
class ProgressConn final : public net::WrappedConn {
 public:
  ProgressConn(std::unique_ptr<net::Conn> inner, Duration idle)
      : WrappedConn(std::move(inner)), idle_(idle) {}

  Result<size_t> Read(const Context& ctx, MutableByteView buf) override {
    QV_RETURN_IF_ERROR(inner().SetReadDeadline(next(read_deadline_)));
    return inner().Read(ctx, buf);
  }
  Error Write(const Context& ctx, ByteView data) override {
    QV_RETURN_IF_ERROR(inner().SetWriteDeadline(next(write_deadline_)));
    return inner().Write(ctx, data);
  }
  Error SetDeadline(Time t) override {
    read_deadline_ = write_deadline_ = t;
    return {};
  }
  Error SetReadDeadline(Time t) override {
    read_deadline_ = t;
    return {};
  }
  Error SetWriteDeadline(Time t) override {
    write_deadline_ = t;
    return {};
  }

 private:
  Time next(Time own) const {
    const Time progress = std::chrono::system_clock::now() + idle_;
    return own != net::kNoDeadline && own < progress ? own : progress;
  }

  Duration idle_;
  std::atomic<Time> read_deadline_{net::kNoDeadline};
  std::atomic<Time> write_deadline_{net::kNoDeadline};
};

std::string hostOf(std::string_view host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    auto end = host_port.find(']');
    return std::string(host_port.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(host_port.substr(0, host_port.rfind(':')));
}

// Stops a body early; recognised by identity.
const Error& stopSentinel() {
  static const Error e = Error::New("update session: body limit reached");
  return e;
}

struct Transfer {
  int status = 0;
  std::string url;
  bool stopped = false;
};

Result<Transfer> runTransfer(const Context& ctx, const HttpsUpdateSessionOptions& o,
                             const UpdateRequest& request, const http::BodySink& sink) {
  const Duration idle = request.timeout > Duration::zero() ? request.timeout : o.idleTimeout;
  http::ClientOptions ho;
  ho.max_idle_per_host = 0;
  ho.timeout = o.resourceTimeout;
  ho.dialer = [tcp = o.tcpDialer ? o.tcpDialer : http::TCPDialer(), roots = o.roots, idle](
                  const Context& c, std::string_view scheme,
                  std::string_view hp) -> Result<std::unique_ptr<net::Conn>> {
    if (scheme != "https") {
      return Error::New(StrCat("update session: ", scheme, "://", hp, " is not https"));
    }
    QV_ASSIGN_OR_RETURN(std::unique_ptr<net::Conn> raw, tcp(c, scheme, hp));
    auto guarded = std::make_unique<ProgressConn>(std::move(raw), idle);
    tls::ClientConfig tc;
    tc.server_name = hostOf(hp);
    tc.alpn = {"http/1.1"};
    tc.key_exchange = tls::KeyExchange::kPlatformDefault;
    tc.roots = roots;
    QV_ASSIGN_OR_RETURN(std::unique_ptr<tls::TlsConn> conn, tls::Client(c, std::move(guarded), tc));
    return std::unique_ptr<net::Conn>(std::move(conn));
  };
  Transfer t;
  t.url = request.url;
  ho.check_redirect = http::FollowUpTo(
      o.maxRedirects, [&t](const http::Request& next, const std::vector<http::Request>&) -> Error {
        // Only the download host over https may answer, so a redirect anywhere else is not
        // even followed.
        if (!UpdateSecurity::urlIsOnDownloadHost(next.url)) {
          return Error::New(StrCat("update session: redirect to ", next.url,
                                   " refused: not https on ", UpdateSecurity::downloadHost()));
        }
        t.url = next.url;
        return {};
      });
  http::Client client(std::move(ho));
  http::Request req;
  req.method = "GET";
  req.url = request.url;
  for (const auto& [k, v] : request.headers) req.header.Add(k, v);
  auto head = [&t](const http::Response& r) -> Error {
    t.status = r.status;
    return {};
  };
  auto resp = client.Do(ctx, req, sink, head);
  if (!resp.ok()) {
    if (resp.error().Is(stopSentinel())) {
      t.stopped = true;
      return t;
    }
    return resp.error();
  }
  t.status = resp->status;
  t.url = resp->url;
  return t;
}

}  // namespace

HttpsUpdateSession::HttpsUpdateSession(MainExecutor& executor, HttpsUpdateSessionOptions options)
    : executor_(executor), options_(std::move(options)), cancel_(WithCancel(Background())) {}

HttpsUpdateSession::~HttpsUpdateSession() {
  cancel_.cancel();
  std::list<Worker> all;
  {
    qv::MutexLock lock(mu_);
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

void HttpsUpdateSession::start(std::function<void(const Context&)> work) {
  qv::MutexLock lock(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([work = std::move(work), ctx = cancel_.ctx, finished] {
                              work(ctx);
                              finished->store(true);
                            }),
                            finished});
}

void HttpsUpdateSession::fetch(UpdateRequest request, size_t maxBody,
                               std::function<void(Result<FetchResult>)> done) {
  start([this, request = std::move(request), maxBody, done = std::move(done)](const Context& ctx) {
    std::string body;
    auto sink = [&](std::string_view piece) -> Error {
      const size_t room = maxBody + 1 - body.size();
      body.append(piece.substr(0, room));
      if (body.size() > maxBody) return stopSentinel();
      return {};
    };
    auto t = runTransfer(ctx, options_, request, sink);
    if (ctx.Done()) return;
    auto result = std::make_shared<Result<FetchResult>>(
        t.ok() ? Result<FetchResult>(FetchResult{{true, t->status, t->url}, std::move(body)})
               : Result<FetchResult>(t.error()));
    executor_.post([done, result] { done(std::move(*result)); });
  });
}

void HttpsUpdateSession::download(UpdateRequest request, std::filesystem::path file,
                                  int64_t maxBytes,
                                  std::function<void(Result<DownloadResult>)> done) {
  start([this, request = std::move(request), file = std::move(file), maxBytes,
         done = std::move(done)](const Context& ctx) {
    auto post = [&](Result<DownloadResult> r) {
      if (ctx.Done()) return;
      auto result = std::make_shared<Result<DownloadResult>>(std::move(r));
      executor_.post([done, result] { done(std::move(*result)); });
    };
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return post(Error::FromErrno(errno, StrCat("open ", file.string())));
    int64_t written = 0;
    Error write_error;
    auto sink = [&](std::string_view piece) -> Error {
      // Nothing past the expected size is kept: a package that grows is cut off here.
      const bool over = written + static_cast<int64_t>(piece.size()) > maxBytes;
      if (over) piece = piece.substr(0, static_cast<size_t>(maxBytes - written));
      while (!piece.empty()) {
        const ssize_t put = ::write(fd, piece.data(), piece.size());
        if (put < 0) {
          if (errno == EINTR) continue;
          write_error = Error::FromErrno(errno, StrCat("write ", file.string()));
          return write_error;
        }
        piece.remove_prefix(static_cast<size_t>(put));
        written += put;
      }
      return over ? stopSentinel() : Error();
    };
    auto t = runTransfer(ctx, options_, request, sink);
    const bool closed = ::close(fd) == 0;
    if (!write_error.ok()) return post(write_error);
    if (!t.ok()) return post(t.error());
    if (!closed) return post(Error::FromErrno(errno, StrCat("close ", file.string())));
    // Filled member by member: GCC 12 at -O3 takes the temporary of a nested aggregate
    // initialiser here for uninitialised.
    DownloadResult result;
    result.response.status = t->status;
    result.response.url = std::move(t->url);
    result.exceededLimit = t->stopped;
    post(std::move(result));
  });
}

}  // namespace qv::app
