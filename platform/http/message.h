// HTTP/1.1 requests, responses and header fields, shared by the client and the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/net/unix_socket.h"

namespace qv::http {

// Header fields in the order they were added; names compare case-insensitively.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of this name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

inline bool EqualFold(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

struct Request {
  std::string method = "GET";
  // Client: the absolute URL to fetch. Server: empty.
  std::string url{};
  // Server: the request target as received ("/a/b?x=1"), its path and its raw query.
  std::string target{};
  std::string path{};
  std::string query{};
  // Server: the Host header. Client: overrides the host sent, when set.
  std::string host{};
  Header header{};
  std::string body{};
  // Server: the peer's address text and, on a unix socket, its credentials.
  std::string remote_addr{};
  std::optional<net::PeerCred> peer_cred{};
  // Server: HTTP/1.x minor version of the request.
  int version_minor = 1;
};

struct Response {
  int status = 0;
  std::string reason{};
  Header header{};
  std::string body{};
  // The URL that produced this response (after redirects).
  std::string url{};
};

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// s as a URL query value: A-Z a-z 0-9 - _ . ~ kept, a space as "+", every other byte as %XX
// with upper-case hex digits.
std::string QueryEscape(std::string_view s);

}  // namespace qv::http
