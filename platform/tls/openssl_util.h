// OpenSSL helpers of this library: owning pointers and error texts. Private to this library.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qv::tls::detail {

struct OpenSslFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

template <typename T>
using OsslPtr = std::unique_ptr<T, OpenSslFree>;

// The reason text of the oldest queued OpenSSL error of this thread ("" when there is none);
// drains the queue so a stale entry cannot be blamed on a later call.
std::string DrainOpenSslErrors();

// "tls: <op>: <OpenSSL reason>".
Error OpenSslError(std::string_view op);

}  // namespace qv::tls::detail
