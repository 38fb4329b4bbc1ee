// Pieces shared by the client, the server and the stream. Private to this library.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/tls/config.h"
#include "platform/tls/openssl_util.h"
#include "platform/tls/tls.h"

namespace qv::tls {

struct TrustAnchors::Impl {
  std::vector<detail::OsslPtr<X509>> certs;
};

struct ClientContext::Impl {
  ClientConfig config;
  detail::OsslPtr<SSL_CTX> ctx;
};

struct ServerContext::Impl {
  std::vector<std::string> alpn;
  detail::OsslPtr<SSL_CTX> ctx;
};

namespace detail {

// A new SSL_CTX in our library context with the versions and groups of kx.
Result<OsslPtr<SSL_CTX>> NewSslCtx(const SSL_METHOD* method, KeyExchange kx);

enum class Role { kClient, kServer };

// Runs the handshake of ssl over raw and returns the connection. On failure raw is closed.
// describe_failure turns a failed handshake into the error to return (given the verify
// result, the alert received, if any, and the OpenSSL reason).
struct HandshakeFailure {
  long verify_result = X509_V_OK;
  int received_alert = -1;  // alert description, -1 when none arrived
  std::string reason;       // OpenSSL's reason text
  Error io_error;           // set when the underlying stream failed or ended
  Error key_exchange;       // set when our provider refused a key share
};
using DescribeFailure = std::function<Error(const HandshakeFailure&)>;

Result<std::unique_ptr<TlsConn>> Handshake(const Context& ctx, std::unique_ptr<net::Conn> raw,
                                           OsslPtr<SSL> ssl, Role role, Error ech_error,
                                           const DescribeFailure& describe);

}  // namespace detail
}  // namespace qv::tls
