// Reading the JSON that `ip -j` prints.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace qv::macos {

// The string member key of o, or "" when it is missing or not a string.
inline std::string JsonString(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace qv::macos
