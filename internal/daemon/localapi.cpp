#include "internal/daemon/localapi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "internal/daemon/status/status_json.h"
#include "internal/daemon/web_pages.h"
#include "platform/base/bytes.h"
#include "platform/base/embedded_files.h"
#include "platform/base/mutex.h"
#include "platform/base/quote.h"
#include "platform/json/codec.h"
#include "platform/json/text.h"
#include "platform/net/ip.h"
#include "platform/net/tcp.h"
#include "platform/net/unix_socket.h"

namespace qv::daemon {
namespace {

// Owner read and write only: whoever may connect may steer the daemon.
constexpr mode_t kSocketMode = 0600;

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kJSONType = "application/json";

// A status text's size, roughly: the record's own fields, then each peer or exit client.
constexpr size_t kStatusBase = 512;
constexpr size_t kStatusPerPeer = 192;

void WritePage(http::ResponseWriter& w, std::string_view name) {
  const EmbeddedFile* f = FindEmbedded(WebPages(), name);
  if (f == nullptr) {
    http::ReplyError(w, "404 page not found", 404);
    return;
  }
  w.header().Set("Content-Type", std::string(kHTMLType));
  w.Write(f->data).ok();
}

void WriteJSON(http::ResponseWriter& w, std::string body) {
  body += '\n';
  w.header().Set("Content-Type", std::string(kJSONType));
  w.Write(body).ok();
}

// The status text of the last record rendered. While the daemon hands out the same snapshot every
// request sends these bytes again instead of rendering every peer anew; a different snapshot is
// rendered and replaces them.
class StatusText {
 public:
  std::shared_ptr<const std::string> For(std::shared_ptr<const Status> s) {
    {
      qv::MutexLock lock(mu_);
      if (s == from_) return text_;
    }
    // Room for the whole text and its newline up front: it grows a few hundred bytes a peer.
    auto text = std::make_shared<std::string>();
    text->reserve(kStatusBase + kStatusPerPeer * (s->Peers.size() + s->ExitClients.size()));
    json::Codec<Status>::Write(*text, *s);
    *text += '\n';
    qv::MutexLock lock(mu_);
    from_ = std::move(s);
    text_ = text;
    return text;
  }

 private:
  qv::Mutex mu_;
  // Text_ is from_ rendered; from_ is held so that no other record can take its
  // address while it is the key.
  std::shared_ptr<const Status> from_ QV_GUARDED_BY(mu_);
  std::shared_ptr<const std::string> text_ QV_GUARDED_BY(mu_);
};

// A command's answer: 204 without a body, or its error's text with fail_status.
void Answer(http::ResponseWriter& w, const Error& e, int fail_status) {
  if (!e.ok()) {
    http::ReplyError(w, e.message(), fail_status);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace

LocalAPI NewLocalAPI(LocalAPIDaemon& d, std::string path) { return LocalAPI(d, std::move(path)); }

http::Mux buildMux(LocalAPIDaemon& d) {
  http::Mux mux;
  auto add = [&mux](std::string_view pattern, http::Handler h) {
    // The patterns are fixed; a refusal is a programming error caught by every route test.
    if (Error e = mux.Handle(pattern, std::move(h)); !e.ok()) std::abort();
  };
  // "GET /" matches every path, so it also decides what unrouted paths get.
  add("GET /", [](http::ResponseWriter& w, const http::Request& r) {
    if (r.path != "/" && r.path != "/gui") {
      http::ReplyError(w, "404 page not found", 404);
      return;
    }
    WritePage(w, "status.html");
  });
  add("GET /privacy",
      [](http::ResponseWriter& w, const http::Request&) { WritePage(w, "privacy.html"); });
  add("GET /localapi/status",
      [&d, text = std::make_shared<StatusText>()](http::ResponseWriter& w, const http::Request&) {
        std::shared_ptr<const std::string> body = text->For(d.StatusSnapshot());
        w.header().Set("Content-Type", std::string(kJSONType));
        w.Write(*body).ok();
      });
  add("POST /localapi/exit/use", [&d](http::ResponseWriter& w, const http::Request& r) {
    Answer(w, d.SetExit(queryValue(r.query, "name")), 400);
  });
  add("POST /localapi/exit/clear",
      [&d](http::ResponseWriter& w, const http::Request&) { Answer(w, d.ClearExit(), 500); });
  add("POST /localapi/settings/internet-fallback",
      [&d](http::ResponseWriter& w, const http::Request& r) {
        auto enabled = parseBool(queryValue(r.query, "enabled"));
        if (!enabled) {
          http::ReplyError(w, "enabled must be true or false", 400);
          return;
        }
        Answer(w, d.SetInternetFallback(*enabled), 500);
      });
  add("POST /localapi/location/system", [&d](http::ResponseWriter& w, const http::Request& r) {
    auto lat = parseFloat64(queryValue(r.query, "latitude"));
    auto lon = parseFloat64(queryValue(r.query, "longitude"));
    if (!lat || !lon) {
      http::ReplyError(w, "valid latitude and longitude are required", 400);
      return;
    }
    Answer(w, d.SetSystemLocation(*lat, *lon), 400);
  });
  add("GET /localapi/resolve", [&d](http::ResponseWriter& w, const http::Request& r) {
    auto ip = d.Resolve(queryValue(r.query, "name"));
    if (!ip) {
      http::ReplyError(w, "NXDOMAIN", 404);
      return;
    }
    WriteJSON(w, StrCat("{\"ip\":", json::Quote(*ip), "}"));
  });
  return mux;
}

http::ServerOptions serveHandler(http::Handler handler) {
  http::ServerOptions o;
  o.handler = std::move(handler);
  o.read_header_timeout = kLocalAPIReadHeaderTimeout;
  o.idle_timeout = kLocalAPIIdleTimeout;
  o.read_timeout = Duration::zero();
  o.write_timeout = Duration::zero();
  o.max_header_bytes = kLocalAPIMaxHeaderBytes;
  o.max_body_bytes = kLocalAPIMaxBodyBytes;
  return o;
}

http::ServerOptions serveGUIHandler(http::Handler handler) {
  http::ServerOptions o = serveHandler(browserGuard(std::move(handler)));
  setBrowserSecurityHeaders(o.canned_header);
  return o;
}

Error serveListener(const Context& ctx, net::Listener& l, http::Handler handler) {
  return serveListener(ctx, l, serveHandler(std::move(handler)));
}

Error serveListener(const Context& ctx, net::Listener& l, http::ServerOptions options) {
  http::Server server(std::move(options));
  auto stop = WithCancel(ctx);
  std::thread stopper([&server, &ctx, done = stop.ctx] {
    done.Wait();
    // Requests still running when the grace ends lose their connections; their handlers are
    // waited for before the server goes away.
    auto grace = WithTimeout(Background(ctx.clock()), kLocalAPIShutdownGrace);
    server.Shutdown(grace.ctx).ok();
    grace.cancel();
  });
  Error e = server.Serve(l);
  stop.cancel();
  stopper.join();
  if (ctx.Done()) return Error();
  return e;
}

Result<std::unique_ptr<net::Listener>> listenLocal(const std::string& path) {
  // Only a socket is ever removed: a file put here by mistake (or a link placed to make the
  // daemon delete something) stays, and the listener is refused.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error::New(StrCat("localapi: ", path, " exists and is not a socket"));
    }
    ::unlink(path.c_str());  // a stale socket of an earlier run; a failure shows at bind
  }
  return net::ListenUnix(path, net::UnixListenOptions{.mode = kSocketMode});
}

Error requireLoopback(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok()) return Wrap(hp.error(), StrCat("gui: invalid address ", Quote(addr)));
  auto ip = net::ParseAddr(hp->first);
  if (!ip.ok() || !ip->Unmap().IsLoopback()) {
    return Error::New(StrCat("gui: address ", Quote(addr),
                             " is not loopback; the local GUI must bind 127.0.0.1 or [::1] only"));
  }
  return Error();
}

Error LocalAPI::Serve(const Context& ctx) {
  QV_RETURN_IF_ERROR(ValidateSocketPath(path_));
  QV_ASSIGN_OR_RETURN(auto l, listenLocal(path_));
  http::Mux mux = buildMux(*d_);
  // The socket's mode is the access check here; no browser can reach it.
  return serveListener(ctx, *l, mux.AsHandler());
}

Error LocalAPI::ServeGUI(const Context& ctx, std::string_view addr) {
  QV_RETURN_IF_ERROR(requireLoopback(addr));
  QV_ASSIGN_OR_RETURN(auto l, net::ListenTCP(addr));
  http::Mux mux = buildMux(*d_);
  return serveListener(ctx, *l, serveGUIHandler(mux.AsHandler()));
}

}  // namespace qv::daemon
