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

// For operations whose API has no error path (hashes, seals with fixed-size inputs): OpenSSL
// fails there only when memory runs out or the default provider is missing. Carrying on with
// an unfilled digest or tag would be unsafe, so this prints the OpenSSL error and aborts.
[[noreturn]] void FatalOpenSslError(std::string_view op);
[[noreturn]] void FatalError(const Error& err);

}  // namespace qv::crypto::detail
