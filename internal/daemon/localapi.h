// The local API: one route table over HTTP/1.1, served on the unix socket the command-line client
// uses and, optionally, on a loopback TCP address for the app and a browser, where every request
// first passes the browser guard.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/daemon/localapi_daemon.h"
#include "internal/daemon/socket_path.h"
#include "internal/daemon/status/status.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/net/listener.h"

namespace qv::daemon {

using namespace std::chrono_literals;

// Server settings, the same on both listeners.
inline constexpr Duration kLocalAPIReadHeaderTimeout = 5s;
inline constexpr Duration kLocalAPIIdleTimeout = 30s;
// A larger header block is answered with 431.
inline constexpr size_t kLocalAPIMaxHeaderBytes = 16384;
// No route reads a body, but the server takes one in before the handler runs; this bounds what a
// client can make it hold (a larger one is answered with 413).
inline constexpr size_t kLocalAPIMaxBodyBytes = 64 << 10;
// How long running requests may take to finish once the daemon stops.
inline constexpr Duration kLocalAPIShutdownGrace = 2s;

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src "
    "'self'; webrtc 'allow'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

class LocalAPI {
 public:
  LocalAPI(LocalAPIDaemon& d, std::string path) : d_(&d), path_(std::move(path)) {}

  // Serves the route table on the unix socket at path until ctx ends; nothing when stopped by
  // ctx, else the listen or serve error. The graceful stop is measured on ctx's clock.
  Error Serve(const Context& ctx);
  // Serves the route table behind the browser guard on the loopback TCP address addr until ctx
  // ends.
  Error ServeGUI(const Context& ctx, std::string_view addr);

  const std::string& path() const { return path_; }

 private:
  LocalAPIDaemon* d_;
  std::string path_;
};

LocalAPI NewLocalAPI(LocalAPIDaemon& d, std::string path);

// The pieces, for tests.

// The route table; every handler calls d.
http::Mux buildMux(LocalAPIDaemon& d);
// The server settings around handler.
http::ServerOptions serveHandler(http::Handler handler);
// The loopback listener's settings: handler behind the browser guard, and the guard's security
// headers also on the answers the server gives without a handler (malformed, slow or oversized
// requests).
http::ServerOptions serveGUIHandler(http::Handler handler);
// Serves with options (or handler in the settings of serveHandler) on l until ctx ends, then
// stops gracefully within kLocalAPIShutdownGrace.
Error serveListener(const Context& ctx, net::Listener& l, http::ServerOptions options);
Error serveListener(const Context& ctx, net::Listener& l, http::Handler handler);
// Listens at path with mode 0600, first removing a stale socket there; any other kind of file at
// path is left alone and refused.
Result<std::unique_ptr<net::Listener>> listenLocal(const std::string& path);
// An address of the form ip:port with a loopback ip, else the refusal.
Error requireLoopback(std::string_view addr);

// The guard in front of the loopback listener's route table.
http::Handler browserGuard(http::Handler next);
void setBrowserSecurityHeaders(http::Header& h);
// A Host value naming this machine: localhost (any case, one trailing dot) or a loopback IP
// literal, bracketed or not, with or without a port.
bool loopbackRequestHost(std::string_view hostport);
// origin is an http or https URL whose host and port equal host, ignoring case.
bool sameOrigin(std::string_view origin, std::string_view host);

// Query and value parsing, with the semantics of the clients' URL and number parsers.

// The first value of key in a raw URL query; "" when absent. Pairs holding ';' or a bad
// %-escape are skipped; '+' is a space.
std::string queryValue(std::string_view raw_query, std::string_view key);
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False; anything else is nullopt.
std::optional<bool> parseBool(std::string_view s);
// A decimal or hexadecimal (0x, p exponent) floating-point text, or inf, infinity, nan in any
// case; underscores only between digits after a base prefix. A value beyond the range of a
// double is refused; one too small becomes zero.
std::optional<double> parseFloat64(std::string_view s);

}  // namespace qv::daemon
