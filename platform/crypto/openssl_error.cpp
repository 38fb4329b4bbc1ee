#include "platform/crypto/openssl_error.h"

#include <openssl/err.h>

#include "platform/base/bytes.h"

namespace qv::crypto::detail {

Error OpenSslError(std::string_view op) {
  // The first queued error is the root cause; later entries are the layers that reported it.
  unsigned long code = ERR_get_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return Error::New(StrCat("crypto: ", op, ": ", text));
}

Error CryptoError(std::string_view op, std::string_view what) {
  return Error::New(StrCat("crypto: ", op, ": ", what));
}

}  // namespace qv::crypto::detail
