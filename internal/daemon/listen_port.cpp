#include "internal/daemon/listen_port.h"

#include "internal/daemon/labels.h"
#include "internal/daemon/timing.h"
#include "platform/crypto/sha256.h"

namespace qv::daemon {

uint16_t deviceListenPort(const types::Key& public_key) {
  crypto::Sha256Hasher h;
  h.Update(AsBytes(kListenPortLabel));
  h.Update(public_key.bytes());
  const crypto::Sha256Digest d = h.Final();
  const uint32_t n =
      (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
  return static_cast<uint16_t>(kListenPortBase + n % kListenPortSpan);
}

}  // namespace qv::daemon
