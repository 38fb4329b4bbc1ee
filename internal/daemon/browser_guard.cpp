// The loopback listener can be reached by any web page the user opens, so each request must name
// this machine as its host (a page behind a rebound DNS name cannot) and a state-changing request
// must come from the daemon's own pages or from a client that is not a browser at all.
#include <boost/url/parse.hpp>

#include "internal/daemon/localapi.h"
#include "platform/http/message.h"
#include "platform/net/ip.h"

namespace qv::daemon {
namespace {

// The host the request is addressed to: the authority of an absolute-form target, else Host.
std::string RequestHost(const http::Request& r) {
  if (!r.target.empty() && r.target.front() != '/' && r.target != "*") {
    auto u = boost::urls::parse_absolute_uri(r.target);
    if (u && u->has_authority()) return std::string(u->encoded_host_and_port());
  }
  return r.host;
}

bool IsLoopbackLiteral(std::string_view host) {
  auto ip = net::ParseAddr(host);
  // A zone is not part of an IP literal in a Host header.
  return ip.ok() && ip->Zone().empty() && ip->Unmap().IsLoopback();
}

}  // namespace

void setBrowserSecurityHeaders(http::Header& h) {
  h.Set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
}

bool loopbackRequestHost(std::string_view hostport) {
  std::string host(hostport);
  if (auto hp = net::SplitHostPort(hostport); hp.ok()) host = hp->first;
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (http::EqualFold(name, "localhost")) return true;
  std::string_view lit = host;
  while (!lit.empty() && (lit.front() == '[' || lit.front() == ']')) lit.remove_prefix(1);
  while (!lit.empty() && (lit.back() == '[' || lit.back() == ']')) lit.remove_suffix(1);
  return !lit.empty() && IsLoopbackLiteral(lit);
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority()) return false;
  std::string_view scheme = u->scheme();
  if (!http::EqualFold(scheme, "http") && !http::EqualFold(scheme, "https")) return false;
  return http::EqualFold(u->encoded_host_and_port(), host);
}

http::Handler browserGuard(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    setBrowserSecurityHeaders(w.header());
    std::string host = RequestHost(r);
    if (!loopbackRequestHost(host)) {
      http::ReplyError(w, "forbidden host", 403);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS") {
      if (r.header.Get("Sec-Fetch-Site") == "cross-site") {
        http::ReplyError(w, "cross-site request denied", 403);
        return;
      }
      // "null" (a sandboxed or opaque origin) is never the same origin.
      std::string origin = r.header.Get("Origin");
      if (!origin.empty() && !sameOrigin(origin, host)) {
        http::ReplyError(w, "cross-origin request denied", 403);
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace qv::daemon
