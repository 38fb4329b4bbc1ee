// A private OpenSSL library context with the default provider and our own in-process provider,
// which adds the key-encapsulation group X25519MLKEM768 to TLS 1.3. The process-wide default
// context is left as it is. Private to this library (and its tests).
#pragma once

#include <openssl/types.h>

#include "platform/base/result.h"

namespace qv::tls::detail {

// Name of our provider, also its property "provider=<name>".
inline constexpr const char* kProviderName = "qvhybrid";

// The context, built on first use and kept for the life of the process.
Result<OSSL_LIB_CTX*> LibCtx();

// Why the last key-exchange step of our provider failed on this thread (OpenSSL itself only
// says "internal error" or "bad key share"); clears it. Ok when nothing failed.
Error TakeKeyExchangeError();

}  // namespace qv::tls::detail
