#include "platform/http/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <limits>

#include "platform/http/wire.h"
#include "platform/net/tcp.h"
#include "platform/net/unix_socket.h"

namespace qv::http {
namespace {

// Redirects followed when the client sets no policy.
constexpr int kDefaultMaxRedirects = 10;

// These are the methods RoundTrip may resend after a stale pooled connection. POST and PATCH are
// absent, so they are never repeated.
bool Idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// Do follows these statuses only when a Location header is present; 300 and 304 are not among
// them.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace bhttp = boost::beast::http;

}  // namespace

namespace detail {
// Built by ParseTarget from a URL. key joins scheme and host_port, so http and https to the same
// address never share pooled connections.
struct Target {
  std::string scheme;
  std::string host_port;    // what the dialer gets: "example.com:80", "[::1]:8080"
  std::string host_header;  // "example.com", "[::1]:8080"
  std::string target;       // "/path?query"
  std::string key;          // pool key
};
}  // namespace detail

namespace {

using Target = detail::Target;
Result<Target> ParseTarget(const std::string& url);

}  // namespace

// Dials host_port over TCP and ignores the scheme argument.
Dialer TCPDialer() {
  return [](const Context& ctx, std::string_view, std::string_view host_port) {
    return net::DialTCP(ctx, host_port);
  };
}

// Every request goes to the socket at path, and scheme and host_port are ignored. The Host header
// still comes from the URL.
Dialer UnixDialer(std::string path) {
  return [path = std::move(path)](const Context& ctx, std::string_view, std::string_view) {
    return net::DialUnix(ctx, path);
  };
}

// A sentinel. Do compares the policy's result with it through Is, and on a match returns the
// redirect response itself instead of following it.
Error ErrUseLastResponse() {
  // Never destroyed: a thread may still return it while the process exits.
  static const Error& e = *new Error(Error::New("http: use last response"));
  return e;
}

RedirectPolicy NoRedirects() {
  return [](const Request&, const std::vector<Request>&) { return ErrUseLastResponse(); };
}

// via holds the requests already sent in the chain, so at the k-th redirect its size is k. With n
// = 2 the third redirect fails; with n = 0 the first one fails with an error rather than returning
// the response. check runs only while the count is within n.
RedirectPolicy FollowUpTo(int n, RedirectPolicy check) {
  return [n, check = std::move(check)](const Request& next, const std::vector<Request>& via) {
    if (static_cast<int>(via.size()) > n) {
      return Error::New(StrCat("stopped after ", n, " redirects"));
    }
    return check ? check(next, via) : Error();
  };
}

// Fills in the defaults: up to kDefaultMaxRedirects redirects, and plain TCP dialing.
Client::Client(ClientOptions options)
    : opt_(std::move(options)), clock_(opt_.clock ? *opt_.clock : RealClock()) {
  if (!opt_.check_redirect) opt_.check_redirect = FollowUpTo(kDefaultMaxRedirects);
  if (!opt_.dialer) opt_.dialer = TCPDialer();
}

// Only pooled connections are closed; a connection in use is held by its running RoundTrip.
Client::~Client() { CloseIdleConnections(); }

Result<Response> Client::Get(const Context& ctx, std::string url) {
  Request r;
  r.url = std::move(url);
  return Do(ctx, r);
}

Result<Response> Client::Post(const Context& ctx, std::string url, std::string content_type,
                              std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.header.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return Do(ctx, r);
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  return Do(ctx, req, BodySink());
}

Result<Response> Client::Do(const Context& ctx, const Request& req, const BodySink& sink) {
  return Do(ctx, req, sink, HeadCheck());
}

// The timeout context is created once, so opt_.timeout bounds the whole redirect chain rather than
// each hop.
Result<Response> Client::Do(const Context& parent, const Request& req, const BodySink& sink,
                            const HeadCheck& check) {
  CancelContext scoped =
      opt_.timeout > Duration::zero() ? WithTimeout(parent, opt_.timeout) : WithCancel(parent);
  const Context& ctx = scoped.ctx;
  Request cur = req;
  std::vector<Request> via;
  while (true) {
    auto where = [&] { return StrCat(cur.method, " ", cur.url); };
    auto t = ParseTarget(cur.url);
    if (!t.ok()) return Wrap(t.error(), where());
    // An empty sink is passed as null, and check is passed only together with a sink.
    auto resp = RoundTrip(ctx, cur, *t, sink ? &sink : nullptr, sink && check ? &check : nullptr);
    if (!resp.ok()) return Wrap(resp.error(), where());
    resp->url = cur.url;
    std::string location = resp->header.Get("Location");
    // A redirect status without a Location header is returned as an ordinary response.
    if (!IsRedirect(resp->status) || location.empty()) return resp;

    auto base = boost::urls::parse_uri(cur.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) {
      return Wrap(Error::New(StrCat("http: bad redirect location \"", location, "\"")), where());
    }
    boost::urls::url resolved;
    if (auto rr = boost::urls::resolve(*base, *ref, resolved); !rr) {
      return Wrap(Error::New(StrCat("http: bad redirect location \"", location, "\"")), where());
    }
    resolved.remove_fragment();
    Request next = cur;
    next.url = std::string(resolved.buffer());
    // 303 always switches to GET, and 301 or 302 switch only from POST; both drop the body and its
    // headers. 307 and 308 keep the method and body, and HEAD stays HEAD.
    if (resp->status == 303 ||
        ((resp->status == 301 || resp->status == 302) && cur.method == "POST")) {
      if (next.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    auto nt = ParseTarget(next.url);
    // A change of port counts as another host, since host_port includes the port. next.host is
    // also cleared, so the Host header comes from the new URL. If the new URL fails to parse, the
    // headers stay and the parse error is reported at the top of the next pass once the policy
    // accepts.
    if (nt.ok() && nt->host_port != t->host_port) {
      // Credentials meant for one host are not handed to another.
      next.header.Del("Authorization");
      next.header.Del("Cookie");
      next.host.clear();
    }
    via.push_back(std::move(cur));
    // The policy sees the next request and every earlier one. ErrUseLastResponse returns this
    // response, and any other error fails the call.
    Error e = opt_.check_redirect(next, via);
    if (e.Is(ErrUseLastResponse())) return resp;
    if (!e.ok()) return Wrap(e, StrCat(next.method, " ", next.url));
    cur = std::move(next);
  }
}

Result<Response> Client::RoundTrip(const Context& ctx, const Request& req, const Target& t,
                                   const BodySink* sink, const HeadCheck* check) {
  // The body runs at most twice, because a retry is allowed only on attempt 0.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<net::Conn> c = TakeIdle(t.key);
    bool reused = c != nullptr;
    if (!c) {
      auto d = opt_.dialer(ctx, t.scheme, t.host_port);
      if (!d.ok()) return Wrap(d.error(), "dial " + t.host_port);
      c = std::move(d).value();
    }
    bool reusable = false, got_bytes = false;
    auto r = Exchange(ctx, *c, req, t, sink, check, reusable, got_bytes);
    if (r.ok()) {
      if (reusable) {
        PutIdle(t.key, std::move(c));
      } else {
        // Close errors are discarded because the response is already complete.
        c->Close().ok();
      }
      return r;
    }
    c->Close().ok();
    // A pooled connection the server closed meanwhile fails before any answer; such a request
    // is sent again on a new connection when repeating it is harmless.
    if (reused && !got_bytes && attempt == 0 && !ctx.Done() && Idempotent(req.method)) continue;
    return r;
  }
}

Result<Response> Client::Exchange(const Context& ctx, net::Conn& c, const Request& req,
                                  const Target& t, const BodySink* sink, const HeadCheck* check,
                                  bool& reusable, bool& got_bytes) {
  // The head is built with an empty body type. The request body is appended as raw bytes after the
  // serialized head, and both go out in one Write.
  bhttp::request<bhttp::empty_body> m;
  m.method_string(req.method);
  m.target(t.target);
  m.version(11);
  // req.host overrides the URL's host and is checked for invalid field characters before use.
  std::string host = req.host.empty() ? t.host_header : req.host;
  if (detail::BadFieldText(host, false)) return Error::New("http: invalid host");
  m.set(bhttp::field::host, host);
  Header h = req.header;
  // Framing headers set by the caller are dropped, so Content-Length always matches req.body and
  // no chunked request body is ever sent.
  h.Del("Host");
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  QV_RETURN_IF_ERROR(detail::CopyFields(h, m));
  bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // POST, PUT and PATCH send Content-Length even with an empty body, as "Content-Length: 0".
  if (!req.body.empty() || body_method) {
    m.set(bhttp::field::content_length, std::to_string(req.body.size()));
  }
  // A request that asks for Connection: close keeps its connection out of the pool afterwards.
  bool want_close = EqualFold(req.header.Get("Connection"), "close");
  std::string out = detail::HeadText(m);
  out += req.body;
  QV_RETURN_IF_ERROR(c.Write(ctx, AsBytes(out)));

  // in keeps bytes read past the current head across the interim-response loop. If any are left at
  // the end, the connection cannot be reused.
  detail::InBuffer in;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> p;
  while (true) {
    // Each interim response gets a fresh parser, because each one is a complete message head.
    p.emplace();
    p->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opt_.max_response_header, std::numeric_limits<std::uint32_t>::max())));
    // The parser's body limit is lifted. max_response_body is enforced in the ReadBody callback
    // instead, and only for buffered bodies.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    // With skip set, the parser expects no body after a HEAD request even if the response carries
    // Content-Length.
    if (req.method == "HEAD") p->skip(true);
    detail::ParseError pe = detail::ReadHead(c, ctx, in, *p, opt_.max_response_header);
    // Once any response byte has arrived, got_bytes stays true, which stops RoundTrip from
    // retrying.
    got_bytes = got_bytes || pe.got_bytes || p->got_some();
    if (!pe.err.ok()) {
      if (pe.failure == detail::ParseFailure::kHeaderTooLarge) {
        return Error::New("http: response header too large");
      }
      if (pe.failure == detail::ParseFailure::kMalformed) {
        return Wrap(pe.err, "http: malformed response");
      }
      return pe.err;
    }
    int status = p->get().result_int();
    // Three digits are all the parser checks; "010" is no status.
    if (status < 100 || status > 599) {
      // Prints three digits. For example, status 10 gives 0, 1 and 0, so the text reads "status
      // code 010".
      return Error::New(StrCat("http: malformed response: status code ", status / 100,
                               status / 10 % 10, status % 10));
    }
    // 1xx answers other than 101 are skipped and the next head is read; 101 ends the loop as the
    // final answer.
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers
    break;
  }
  // A body that cannot be framed would leave its rest to be read as the next response.
  int final_status = p->get().result_int();
  // At this point a 1xx status can only be 101. Framing is checked only for responses that may
  // carry a body.
  bool bodiless =
      req.method == "HEAD" || final_status / 100 == 1 || final_status == 204 || final_status == 304;
  if (!bodiless) {
    if (detail::FramingFault f = detail::CheckFraming(p->get()); f.status != 0) {
      return Error::New("http: malformed response: " + f.why);
    }
  }

  Response resp;
  resp.status = final_status;
  resp.reason = std::string(p->get().reason());
  detail::CopyFieldsBack(p->get(), resp.header);
  // A redirect body with a Location header is buffered instead of sent to the sink, so the sink
  // and check see only the final response.
  bool to_sink = sink != nullptr && !(IsRedirect(resp.status) && resp.header.Has("Location"));
  // check runs before any body byte is read. Its error ends the exchange, and RoundTrip then
  // closes the connection.
  if (to_sink && check != nullptr) QV_RETURN_IF_ERROR((*check)(resp));
  if (!p->is_done()) {
    size_t limit = opt_.max_response_body;
    detail::ParseError pe = detail::ReadBody(
        c, ctx, in, *p, opt_.max_response_header, [&](std::string_view piece) -> Error {
          if (to_sink) return (*sink)(piece);
          // The limit is checked before appending. With a limit of 10, 8 buffered bytes plus a
          // 3-byte piece fail, while exactly 10 bytes pass.
          if (resp.body.size() + piece.size() > limit) {
            return Error::New(StrCat("http: response body larger than ", limit, " bytes"));
          }
          resp.body.append(piece);
          return Error();
        });
    if (!pe.err.ok()) {
      if (pe.failure == detail::ParseFailure::kMalformed) {
        return Wrap(pe.err, "http: malformed response body");
      }
      return pe.err;
    }
  }
  // After 101 the stream speaks another protocol; it never goes back to the pool.
  reusable = p->keep_alive() && !want_close && in.empty() && !ctx.Done() && resp.status != 101;
  return resp;
}

// Expired entries are collected under mu_ and closed after it is released. The most recently
// returned connection is taken first.
std::unique_ptr<net::Conn> Client::TakeIdle(const std::string& key) {
  std::vector<std::unique_ptr<net::Conn>> expired;
  std::unique_ptr<net::Conn> c;
  {
    qv::MutexLock lock(mu_);
    ExpireLocked(expired);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      c = std::move(it->second.back().conn);
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
    }
  }
  for (auto& e : expired) e->Close().ok();
  if (!c) return nullptr;
  // A peer that closed the idle connection has left an end of stream (or stray bytes) to read;
  // a read with a deadline already passed finds that without waiting.
  c->SetReadDeadline(std::chrono::system_clock::now() - 1s).ok();
  uint8_t probe[1];
  auto n = c->Read(Background(), probe);
  // The deadline is cleared again before the connection is handed out.
  c->SetReadDeadline(net::kNoDeadline).ok();
  // Only a deadline error means the connection is quiet and still open. Data, end of stream or any
  // other error closes it and returns null, so RoundTrip dials a new connection.
  if (!n.ok() && n.error().IsDeadline()) return c;
  c->Close().ok();
  return nullptr;
}

void Client::PutIdle(const std::string& key, std::unique_ptr<net::Conn> c) {
  std::vector<std::unique_ptr<net::Conn>> drop;
  {
    qv::MutexLock lock(mu_);
    // A max_idle_per_host of 0 turns pooling off, and the connection is closed at once.
    if (opt_.max_idle_per_host == 0) {
      drop.push_back(std::move(c));
    } else {
      auto& q = idle_[key];
      q.push_back(Idle{std::move(c), clock_.Now()});
      // The oldest entries at the front are dropped; for example, with a limit of 2 and two
      // queued, the third push evicts the first.
      while (q.size() > opt_.max_idle_per_host) {
        drop.push_back(std::move(q.front().conn));
        q.pop_front();
      }
    }
  }
  for (auto& d : drop) d->Close().ok();
}

// The caller must hold mu_. Pushes go to the back, so each scan stops at the first entry younger
// than idle_timeout, and an age equal to the timeout already expires. Empty queues are erased.
void Client::ExpireLocked(std::vector<std::unique_ptr<net::Conn>>& out) {
  Time now = clock_.Now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& q = it->second;
    while (!q.empty() && now - q.front().since >= opt_.idle_timeout) {
      out.push_back(std::move(q.front().conn));
      q.pop_front();
    }
    it = q.empty() ? idle_.erase(it) : std::next(it);
  }
}

void Client::CloseIdleConnections() {
  // The pool is swapped out under the lock and closed outside it.
  std::map<std::string, std::deque<Idle>> all;
  {
    qv::MutexLock lock(mu_);
    all.swap(idle_);
  }
  for (auto& [key, q] : all) {
    for (auto& i : q) i.conn->Close().ok();
  }
}

// Counts only entries younger than idle_timeout, the same ones ExpireLocked would keep, without
// removing the rest.
size_t Client::IdleConnections() const {
  qv::MutexLock lock(mu_);
  size_t n = 0;
  Time now = clock_.Now();
  for (const auto& [key, q] : idle_) {
    for (const auto& i : q) n += now - i.since < opt_.idle_timeout ? 1 : 0;
  }
  return n;
}

namespace {

Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error::New("http: invalid URL");
  Target t;
  t.scheme = std::string(u->scheme());
  std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(), ::tolower);
  std::string default_port;
  if (t.scheme == "http") {
    default_port = "80";
  } else if (t.scheme == "https") {
    default_port = "443";
  } else {
    return Error::New(StrCat("http: unsupported protocol scheme \"", t.scheme, "\""));
  }
  std::string host(u->encoded_host());
  if (host.empty()) return Error::New("http: no host in request URL");
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : default_port;
  t.host_port = host + ":" + port;
  t.host_header = port == default_port ? host : t.host_port;
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  t.key = t.scheme + "://" + t.host_port;
  return t;
}

}  // namespace

}  // namespace qv::http
