/*
 * Converts a relay descriptor to and from text with up to four "|"-separated fields.
 */
#include "internal/relay/descriptor.h"

#include <array>

namespace qv::relay {

Descriptor ParseDescriptor(std::string_view text) {
  std::array<std::string, 4> fields;
  size_t i = 0;
  // Example: "h:1|wss" fills the address and transport and leaves the rest empty. Pieces after the
  // fourth are still split but dropped.
  for (;;) {
    const size_t bar = text.find('|');
    if (i < fields.size()) fields[i] = std::string(text.substr(0, bar));
    ++i;
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return Descriptor{fields[0], fields[1], fields[2], fields[3]};
}

std::string FormatDescriptor(const Descriptor& d) {
  const std::array<const std::string*, 4> fields = {&d.address, &d.transport, &d.parameter,
                                                    &d.admission};
  size_t n = fields.size();
  while (n > 1 && fields[n - 1]->empty()) --n;
  std::string out = *fields[0];
  for (size_t i = 1; i < n; ++i) out += "|" + *fields[i];
  return out;
}

}  // namespace qv::relay
