/*
 * Turns the calling thread's OpenSSL error queue into text, and into this library's Error values,
 * clearing the queue on each call.
 */
#include "platform/tls/openssl_util.h"

#include <openssl/err.h>

#include "platform/base/bytes.h"

namespace qv::tls::detail {

// Only the oldest entry is reported; ERR_clear_error discards any later ones. When OpenSSL has no
// reason string for the code, ERR_error_string_n writes its generic text for it, cut to fit 256
// bytes.
std::string DrainOpenSslErrors() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "";
  const char* reason = ERR_reason_error_string(first);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

Error OpenSslError(std::string_view op) {
  std::string reason = DrainOpenSslErrors();
  // An empty queue still yields a readable message, e.g. "tls: handshake: unknown OpenSSL
  // failure".
  if (reason.empty()) reason = "unknown OpenSSL failure";
  return Error::New(StrCat("tls: ", op, ": ", reason));
}

}  // namespace qv::tls::detail
