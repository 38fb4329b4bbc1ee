// Turning OpenSSL failures into errors. Private to this library.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace qv::crypto::detail {

// "crypto: <op>: <openssl error string>", draining OpenSSL's error queue of this thread so a
// stale entry cannot be blamed on a later call.
Error OpenSslError(std::string_view op);

// "crypto: <op>: <what>" for failures found before OpenSSL is called (bad lengths and such).
Error CryptoError(std::string_view op, std::string_view what);

}  // namespace qv::crypto::detail
