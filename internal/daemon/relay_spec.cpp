/*
 * Turns one relay spec into the address to dial, the transport to dial it over and the admission
 * bytes, all taken from relay::ParseDescriptor's fields.
 */
#include "internal/daemon/relay_spec.h"

#include "internal/relay/descriptor.h"
#include "internal/transport/wss.h"

namespace qv::daemon {

relaySpec parseRelaySpec(std::string_view spec, std::shared_ptr<log::Logger> logger) {
  const relay::Descriptor d = relay::ParseDescriptor(spec);
  relaySpec out;
  out.address = d.address;
  if (d.transport == "wss") {
    out.transport = transport::NewWSSCamoClient(d.parameter, std::move(logger));
  } else {
    out.transport = transport::New(d.transport, AsBytes(d.parameter));
  }
  // A missing fourth field gives an empty admission.
  const ByteView admission = AsBytes(d.admission);
  out.admission.assign(admission.begin(), admission.end());
  return out;
}

}  // namespace qv::daemon
