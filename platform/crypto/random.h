// Secure random bytes from the operating system.
#pragma once

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace qv::crypto {

// Fills out from the operating system's secure random source (OpenSSL RAND_bytes / getrandom).
Error RandomBytes(MutableByteView out);

}  // namespace qv::crypto
