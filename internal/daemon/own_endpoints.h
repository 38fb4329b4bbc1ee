// What the node learns of its own underlay endpoints: the probe responder on the disco port, the
// reflexive addresses STUN gave each socket and the router's port mapping. What registrations
// and polls advertise, kept under the daemon's mu_.
#pragma once

#include <memory>

#include "internal/magicsock/portmap.h"
#include "internal/magicsock/responder.h"
#include "platform/net/ip.h"

namespace qv::daemon {

struct ownEndpoints {
  std::unique_ptr<magicsock::DiscoResponder> disco;
  net::AddrPort discoReflexive;
  net::AddrPort wgReflexive;
  magicsock::PortMapping portMapping;

  // Stores m; true when its external endpoint or protocol differs from the one it replaces.
  bool replacePortMapping(const magicsock::PortMapping& m);
};

}  // namespace qv::daemon
