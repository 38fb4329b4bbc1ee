// Mesh nodes for the zone and server tests of this package.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/types/records.h"

namespace qv::dns::testing {

inline types::Node MakeNode(std::string name, std::string user, std::vector<std::string> ips) {
  types::Node n;
  n.Name = std::move(name);
  n.User = std::move(user);
  n.MeshIPs = std::move(ips);
  return n;
}

}  // namespace qv::dns::testing
