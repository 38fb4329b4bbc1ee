// A request router with method-qualified patterns: "GET /localapi/status", "/static/" (a
// subtree), "/a/{$}" (exactly "/a/"). Matching ignores the Host header. A known path asked for
// with another method gets 405 and an Allow header, anything else unmatched 404; a subtree root
// asked for without its trailing slash is redirected (301) to it, and so is a path that is not in
// canonical form (doubled slashes, "." or ".." segments) to its clean form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/server.h"

namespace qv::http {

// p in canonical form: rooted, single slashes, no "." or ".." segments (".." never climbs above
// the root), a trailing slash kept; "" gives "/".
std::string CleanPath(std::string_view p);

class Mux {
 public:
  // Registers h for pattern "[METHOD ]/path"; fails on a malformed or duplicate pattern.
  Error Handle(std::string_view pattern, Handler h);

  // What a request would get: the handler's pattern, or the status and Allow value that would
  // be answered instead.
  struct Match {
    const Handler* handler = nullptr;
    std::string pattern;   // the matching pattern as registered
    int status = 0;        // 404, 405 or 301 when handler is null
    std::string allow;     // for 405: "GET, HEAD, POST"
    std::string location;  // for 301
  };
  Match Find(std::string_view method, std::string_view path) const;

  // Dispatches r to its handler or answers 301/404/405.
  void Serve(ResponseWriter& w, const Request& r) const;
  // A Handler that dispatches through this mux (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Entry {
    std::string pattern;
    std::string method;  // empty: any method
    std::string path;    // without "{$}"
    bool subtree = false;
    Handler handler;
  };
  std::vector<Entry> entries_;
};

}  // namespace qv::http
