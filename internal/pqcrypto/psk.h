// The WireGuard preshared key of a tunnel, derived from its post-quantum session secret.
#pragma once

#include <string_view>

#include "internal/types/key.h"
#include "platform/base/bytes.h"

namespace qv::pqcrypto {

// HKDF-SHA-256 of the shared secret with the SHA-256 of the session transcript as salt: the
// transcript label, lp(initiator ID), lp(recipient ID), lp(initiator's WireGuard key),
// lp(recipient's WireGuard key), lp(recipient's encapsulation key). Both ends pass the initiator
// first, so both obtain the same key.
types::Key DeriveWireGuardPSK(ByteView shared_key, std::string_view initiator_id,
                              std::string_view recipient_id, const types::Key& initiator_key,
                              const types::Key& recipient_key, ByteView recipient_kem_key);

}  // namespace qv::pqcrypto
