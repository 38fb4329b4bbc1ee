/*
 * Implements the header field list, the status reason table and query escaping. Header keeps its
 * fields in one vector in insertion order, so each lookup is a linear scan that compares names
 * with EqualFold. Set is Del followed by Add, so a replaced field moves to the end of the order.
 * StatusText and QueryEscape keep no state.
 */
#include "platform/http/message.h"

#include <algorithm>

namespace qv::http {

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Set(std::string name, std::string value) {
  // Del reads name before Add moves it, so these two calls must stay in this order; with no
  // earlier field of this name, this is just an Add.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  // Removes every field whose name matches ignoring ASCII case, so Del("content-type") also drops
  // "Content-Type".
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// An absent field and a field present with an empty value both give ""; Find or Has tells them
// apart.
std::string Header::Get(std::string_view name) const { return Find(name).value_or(""); }

std::optional<std::string> Header::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    // Returns the first match in insertion order; later fields of the same name are seen only
    // through Values.
    if (EqualFold(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    // Collects every matching value in insertion order, or nothing; the server counts these to
    // refuse a request with two Host fields.
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // A code not listed, such as 418, gets an empty reason phrase.
    default:
      return "";
  }
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps bytes 0x80-0xFF non-negative, so the shift and mask below
  // index kHex within 0..15.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // "a b" gives "a+b"; a literal '+' takes the escape branch and becomes "%2B".
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, then low: '/' (0x2F) becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace qv::http
