// An HTTP/1.1 client over our streams, with a dialer hook, an idle-connection pool, per-request
// cancellation, an overall time-out and a redirect policy. It never consults proxy settings
// from the environment.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/http/message.h"
#include "platform/net/conn.h"

namespace qv::http {

namespace detail {
struct Target;
}

// Opens a stream to "host:port" for a URL of scheme ("http" or "https"): TCP, TLS, a unix
// socket, a camouflaged stream... A dialer that cannot give what the scheme needs must fail.
using Dialer = std::function<Result<std::unique_ptr<net::Conn>>(
    const Context& ctx, std::string_view scheme, std::string_view host_port)>;

// Dials host:port over TCP.
Dialer TCPDialer();
// Ignores the host and connects to the unix socket at path (a local API's transport).
Dialer UnixDialer(std::string path);

// Decides whether to follow a redirect to next, given the requests made so far (via, oldest
// first). Returning ErrUseLastResponse() hands the redirect response itself to the caller; any
// other error fails the request with it.
using RedirectPolicy = std::function<Error(const Request& next, const std::vector<Request>& via)>;

// The sentinel a RedirectPolicy returns to stop following and keep the redirect response.
Error ErrUseLastResponse();
// Follows no redirects: the caller gets the 3xx response.
RedirectPolicy NoRedirects();
// Follows up to n redirects, then fails with "stopped after n redirects". check, when set, is
// also asked about every hop.
RedirectPolicy FollowUpTo(int n, RedirectPolicy check = {});

// Idle connections kept per host unless the client says otherwise.
inline constexpr size_t kDefaultMaxIdlePerHost = 2;
// How long an idle connection is kept.
inline constexpr Duration kDefaultIdleTimeout = 90s;
// Response bodies larger than this fail the request.
inline constexpr size_t kDefaultMaxResponseBody = 10 << 20;
// Status line plus response header fields larger than this fail the request.
inline constexpr size_t kDefaultMaxResponseHeader = 1 << 20;

struct ClientOptions {
  // How connections are made; unset: TCPDialer().
  Dialer dialer{};
  size_t max_idle_per_host = kDefaultMaxIdlePerHost;
  Duration idle_timeout = kDefaultIdleTimeout;
  // Bounds each Do call as a whole, redirects and body included; zero: only ctx bounds it.
  Duration timeout{};
  // Unset: follow up to 10 redirects.
  RedirectPolicy check_redirect{};
  size_t max_response_body = kDefaultMaxResponseBody;
  size_t max_response_header = kDefaultMaxResponseHeader;
  // Measures idle time-outs; the real clock unless a test supplies another.
  Clock* clock = nullptr;
};

// Receives a response body piece by piece instead of collecting it into Response::body.
using BodySink = std::function<Error(std::string_view piece)>;
// Sees the status and header fields of a response whose body goes to a BodySink, before any of
// that body is read. An error ends the request there (the connection is dropped, nothing more
// is read) and Do returns it, wrapped.
using HeadCheck = std::function<Error(const Response& head)>;

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req (req.url absolute, "http://host[:port]/path?query"; "https" too when the dialer
  // speaks TLS) and reads the whole response. Ending ctx aborts the request and drops its
  // connection. Errors read "<METHOD> <url>: <cause>".
  Result<Response> Do(const Context& ctx, const Request& req);
  // Like Do, but hands the body to sink (no size limit applies) instead of Response::body.
  Result<Response> Do(const Context& ctx, const Request& req, const BodySink& sink);
  // Like Do with a sink, asking check about the response's head first.
  Result<Response> Do(const Context& ctx, const Request& req, const BodySink& sink,
                      const HeadCheck& check);

  Result<Response> Get(const Context& ctx, std::string url);
  Result<Response> Post(const Context& ctx, std::string url, std::string content_type,
                        std::string body);

  // Closes every idle connection.
  void CloseIdleConnections();
  // Idle connections pooled now, over all hosts.
  size_t IdleConnections() const;

 private:
  struct Idle {
    std::unique_ptr<net::Conn> conn;
    Time since;
  };
  using Target = detail::Target;
  Result<Response> RoundTrip(const Context& ctx, const Request& req, const Target& t,
                             const BodySink* sink, const HeadCheck* check);
  Result<Response> Exchange(const Context& ctx, net::Conn& c, const Request& req, const Target& t,
                            const BodySink* sink, const HeadCheck* check, bool& reusable,
                            bool& got_bytes);
  std::unique_ptr<net::Conn> TakeIdle(const std::string& key);
  void PutIdle(const std::string& key, std::unique_ptr<net::Conn> c);
  void ExpireLocked(std::vector<std::unique_ptr<net::Conn>>& out) QV_REQUIRES(mu_);

  ClientOptions opt_;
  Clock& clock_;

  mutable qv::Mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::http
