#include "internal/daemon/localapi_client.h"

#include <cerrno>
#include <memory>
#include <tuple>

#include "internal/daemon/status/status_json.h"
#include "platform/base/bytes.h"
#include "platform/base/utf8.h"
#include "platform/http/client.h"
#include "platform/json/codec.h"

namespace qv::daemon {
namespace {

// The host is never resolved: the dialer always opens the socket.
constexpr std::string_view kBaseURL = "http://localapi/localapi/";

struct ResolveReply {
  std::string IP{};  // ip
};

}  // namespace
}  // namespace qv::daemon

template <>
struct qv::json::Codec<qv::daemon::ResolveReply> : qv::json::ObjectCodec<qv::daemon::ResolveReply> {
  static constexpr auto Fields() { return std::tuple{Field("ip", &qv::daemon::ResolveReply::IP)}; }
};

namespace qv::daemon {
namespace {

// One call's client. The HTTP client's own dial errors name the URL's host, which means
// nothing here; the dial's error names the socket, so that one is what a call reports.
class LocalClient {
 public:
  explicit LocalClient(const std::string& socket) : socket_(socket) {
    http::ClientOptions opt;
    opt.dialer = [dial = http::UnixDialer(socket), failed = dial_error_](
                     const Context& ctx, std::string_view scheme, std::string_view host_port) {
      auto c = dial(ctx, scheme, host_port);
      *failed = c.ok() ? Error() : c.error();
      return c;
    };
    opt.timeout = kLocalAPITimeout;
    // One request per client: nothing is worth keeping open.
    opt.max_idle_per_host = 0;
    client_ = std::make_unique<http::Client>(std::move(opt));
  }

  Result<http::Response> Do(const Context& ctx, const http::Request& req,
                            const http::BodySink& sink = {}) {
    auto resp = client_->Do(ctx, req, sink);
    if (!resp.ok() && !dial_error_->ok()) return LocalDialError(socket_, *dial_error_);
    return resp;
  }

  Result<http::Response> Get(const Context& ctx, std::string url) {
    http::Request req;
    req.url = std::move(url);
    return Do(ctx, req);
  }

 private:
  std::string socket_;
  std::shared_ptr<Error> dial_error_ = std::make_shared<Error>();
  std::unique_ptr<http::Client> client_;
};

LocalClient dialLocal(const std::string& socket) { return LocalClient(socket); }

Error postLocal(const Context& ctx, const std::string& socket, std::string url) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", "application/json");
  // Only the start of a refusal's text is kept, however much the reply holds.
  std::string head;
  auto resp = dialLocal(socket).Do(ctx, req, [&head](std::string_view piece) {
    if (head.size() < kMaxErrorTextBytes) {
      head.append(piece.substr(0, kMaxErrorTextBytes - head.size()));
    }
    return Error();
  });
  if (!resp.ok()) return resp.error();
  if (resp->status >= 200 && resp->status <= 299) return {};
  std::string text(TrimUnicodeSpace(head));
  // An empty refusal would leave the user with an empty error line.
  if (text.empty()) text = "HTTP status " + std::to_string(resp->status);
  return Error::New(std::move(text));
}

}  // namespace

Error ErrSocketPermission() {
  // Never destroyed: a thread may still return it while the process exits.
  static const Error& e = *new Error(Error::New("permission denied: run as root"));
  return e;
}

Error LocalDialError(std::string_view socket, const Error& dial_error) {
  const std::string where = StrCat("dial unix ", socket);
  if (dial_error.IsErrno(EACCES) || dial_error.IsErrno(EPERM)) {
    return Wrap(ErrSocketPermission(), where);
  }
  // The unix dialer names the socket itself, except when it gave up before trying.
  if (dial_error.own_message() == where) return dial_error;
  return Wrap(dial_error, where);
}

Result<Status> FetchStatus(const Context& ctx, const std::string& socket) {
  auto resp = dialLocal(socket).Get(ctx, std::string(kBaseURL) + "status");
  if (!resp.ok()) return resp.error();
  auto status = json::Unmarshal<Status>(resp->body);
  if (!status.ok()) return Wrap(status.error(), "decode status");
  return std::move(*status);
}

Error UseExit(const Context& ctx, const std::string& socket, std::string_view name) {
  return postLocal(ctx, socket, std::string(kBaseURL) + "exit/use?name=" + http::QueryEscape(name));
}

Error ClearExit(const Context& ctx, const std::string& socket) {
  return postLocal(ctx, socket, std::string(kBaseURL) + "exit/clear");
}

Result<std::string> Resolve(const Context& ctx, const std::string& socket, std::string_view name) {
  auto resp =
      dialLocal(socket).Get(ctx, std::string(kBaseURL) + "resolve?name=" + http::QueryEscape(name));
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Error::New(std::string(name) + " not found");
  auto reply = json::Unmarshal<ResolveReply>(resp->body);
  if (!reply.ok()) return Wrap(reply.error(), "decode resolve reply");
  return std::move(reply->IP);
}

}  // namespace qv::daemon
