/*
 * Routes requests to handlers registered under "[METHOD ]/path" patterns. Handle validates a
 * pattern and appends an Entry. Find first redirects a non-canonical path, then picks the
 * best-ranked entry whose path and method both match. Failing that, it answers 301 to a
 * slash-ended subtree, or 405 with the methods registered for the path, or 404. Serve turns the
 * Match into a handler call or an error reply, and AsHandler wraps Serve for use by a Server.
 */
#include "platform/http/mux.h"

#include <algorithm>
#include <set>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"

namespace qv::http {
namespace {

// Accepts only letters, digits and - _ . ! ~ ; "G@T" is refused, and an empty method is refused
// too.
bool MethodToken(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '!' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= lets the text after the last slash be visited even when it is empty: "/a/" yields
  // segments "", "a", "", and the empty ones are dropped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A rooted path cannot climb above its root.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    // When no slash remains, j is p.size(), so i becomes p.size()+1 and the loop ends.
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // A trailing slash in the input survives dot removal: "/a/./" gives "/a/", while "/a/." gives
  // "/a"; a path without a leading slash such as "a/b" still comes out rooted as "/a/b".
  if (p.back() == '/') out += '/';
  return out;
}

Error Mux::Handle(std::string_view pattern, Handler h) {
  Entry e;
  e.pattern = std::string(pattern);
  std::string_view rest = pattern;
  // Only the first space or tab splits off the method; any further blanks before the path are
  // trimmed.
  if (auto sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    e.method = std::string(rest.substr(0, sp));
    rest = TrimLeft(rest.substr(sp), kSpaceTab);
    if (!MethodToken(e.method)) {
      return Error::New(StrCat("http: pattern \"", pattern, "\": bad method"));
    }
  }
  if (rest.empty() || rest.front() != '/') {
    return Error::New(StrCat("http: pattern \"", pattern, "\": path must start with /"));
  }
  // "/a/{$}" keeps "/a/" by dropping the three characters "{$}" and leaves subtree false, so it
  // matches exactly "/a/" and not what lies below it.
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == "/{$}") {
    e.path = std::string(rest.substr(0, rest.size() - 3));
  } else {
    e.path = std::string(rest);
    e.subtree = e.path.back() == '/';
  }
  // A brace left after stripping a trailing "{$}", or a blank inside the path, fails, so "/{id}"
  // and "/a/{rest...}" are refused.
  if (e.path.find_first_of("{} \t") != std::string::npos) {
    return Error::New(StrCat("http: pattern \"", pattern, "\": wildcards are not supported"));
  }
  if (!h) return Error::New(StrCat("http: pattern \"", pattern, "\": nil handler"));
  for (const auto& o : entries_) {
    // A conflict needs the same method, path and subtree flag; "GET /x", "POST /x" and "/x" can
    // coexist.
    if (o.method == e.method && o.path == e.path && o.subtree == e.subtree) {
      return Error::New(
          StrCat("http: pattern \"", pattern, "\" conflicts with \"", o.pattern, "\""));
    }
  }
  e.handler = std::move(h);
  entries_.push_back(std::move(e));
  return Error();
}

Mux::Match Mux::Find(std::string_view method, std::string_view path) const {
  Match m;
  // Non-canonical paths are redirected before matching, so no pattern ever sees "//" or a dot
  // segment; CONNECT targets are authorities and "*" addresses the server, not a path.
  if (method != "CONNECT" && path != "*") {
    std::string clean = CleanPath(path);
    if (clean != path) {
      m.status = 301;
      m.location = std::move(clean);
      return m;
    }
  }
  auto path_matches = [&](const Entry& e) {
    // A subtree path always ends in '/', so "/static/" matches "/static/x/y" but not "/staticx" or
    // "/static".
    return e.subtree ? path.starts_with(e.path) : path == e.path;
  };
  auto method_matches = [&](const Entry& e) {
    // A GET pattern also answers HEAD; the comparison is case-sensitive, so the method "get"
    // matches only patterns with no method.
    return e.method.empty() || e.method == method || (e.method == "GET" && method == "HEAD");
  };
  // Exact paths beat subtrees, longer subtrees beat shorter ones, and a pattern naming the
  // method beats one that does not.
  auto rank = [](const Entry& e) {
    // Tuples compare left to right: the exact "/both" beats the subtree "/" whatever their
    // lengths; "/static/img/" (12) beats "/static/" (8); "GET /both" beats "/both" on the last
    // element. With equal ranks the strict > keeps the entry registered first.
    return std::make_tuple(!e.subtree, e.path.size(), !e.method.empty());
  };

  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    if (!path_matches(e) || !method_matches(e)) continue;
    if (best == nullptr || rank(e) > rank(*best)) best = &e;
  }
  if (best != nullptr) {
    m.handler = &best->handler;
    m.pattern = best->pattern;
    return m;
  }
  // Tried only when nothing matched: "/static" finds the subtree "/static/" and is redirected to
  // it.
  if (path.empty() || path.back() != '/') {
    std::string with_slash = std::string(path) + "/";
    for (const auto& e : entries_) {
      if (e.subtree && e.path == with_slash && method_matches(e)) {
        m.status = 301;
        m.location = with_slash;
        return m;
      }
    }
  }
  std::set<std::string> allowed;
  for (const auto& e : entries_) {
    if (!path_matches(e)) continue;
    // Any entry reaching here names a method, since a method-less one would have matched above;
    // std::set sorts and removes duplicates, so "/items/x" gives "DELETE, PUT".
    allowed.insert(e.method);
    if (e.method == "GET") allowed.insert("HEAD");
  }
  if (!allowed.empty()) {
    m.status = 405;
    for (const auto& a : allowed) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
    return m;
  }
  m.status = 404;
  return m;
}

void Mux::Serve(ResponseWriter& w, const Request& r) const {
  Match m = Find(r.method, r.path);
  if (m.handler != nullptr) {
    (*m.handler)(w, r);
    return;
  }
  switch (m.status) {
    case 301: {
      std::string loc = m.location;
      // The raw query is carried over, so "/static?v=1" redirects to "/static/?v=1".
      if (!r.query.empty()) loc += "?" + r.query;
      w.header().Set("Location", loc);
      ReplyError(w, "Moved Permanently", 301);
      return;
    }
    case 405:
      w.header().Set("Allow", m.allow);
      ReplyError(w, "Method Not Allowed", 405);
      return;
    default:
      ReplyError(w, "404 page not found", 404);
  }
}

Handler Mux::AsHandler() const {
  // Captures this as a pointer, so the Mux must outlive every copy of the returned Handler.
  return [this](ResponseWriter& w, const Request& r) { Serve(w, r); };
}

}  // namespace qv::http
