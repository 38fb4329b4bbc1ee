// The text form of one relay as the network map lists it:
// "host:port|transport|parameter|admission", later fields optional.
#pragma once

#include <string>
#include <string_view>

namespace qv::relay {

struct Descriptor {
  std::string address;    // host:port
  std::string transport;  // "wss", "obfs", "wscamo", "tlscamo"; anything else means plain
  std::string parameter;  // server name, or the obfs secret's bytes
  std::string admission;  // bytes of the admission secret; empty: none
  bool operator==(const Descriptor&) const = default;
};

// Splits at "|"; missing fields are empty and fields after the fourth are ignored.
Descriptor ParseDescriptor(std::string_view text);
// The shortest text that parses back to d (trailing empty fields left out). Fields must not
// contain "|".
std::string FormatDescriptor(const Descriptor& d);

}  // namespace qv::relay
