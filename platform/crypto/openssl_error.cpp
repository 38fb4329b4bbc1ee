#include "platform/crypto/openssl_error.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/bytes.h"

namespace qv::crypto::detail {
namespace {

std::string TakeOpenSslErrorText() {
  // The first queued error is the root cause; later entries are the layers that reported it.
  unsigned long code = ERR_get_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

Error OpenSslError(std::string_view op) {
  return Error::New(StrCat("crypto: ", op, ": ", TakeOpenSslErrorText()));
}

Error CryptoError(std::string_view op, std::string_view what) {
  return Error::New(StrCat("crypto: ", op, ": ", what));
}

void FatalOpenSslError(std::string_view op) { FatalError(OpenSslError(op)); }

void FatalError(const Error& err) {
  std::fprintf(stderr, "fatal: %s\n", err.message().c_str());
  std::abort();
}

}  // namespace qv::crypto::detail
