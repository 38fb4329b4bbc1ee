// The mesh's fixed address range and name suffix, shared by the daemon and its clients.
#pragma once

#include <string_view>

#include "platform/net/ip.h"

namespace qv::daemon {

// Every mesh address lies in this range; endpoint and interface addresses inside it are the
// mesh's own, never the underlay's.
inline const net::IPPrefix kMeshRange{net::IPAddr::From4({100, 64, 0, 0}), 10};

// The suffix of every mesh name ("laptop.alice.quorvalen.internal"); the zone is built with it
// lower-cased. ".internal" is reserved for private use, so no public name can collide.
inline constexpr std::string_view kMeshDomain = "quorvalen.internal";

}  // namespace qv::daemon
