/*
 * Builds the server side of TLS connections from a ServerConfig and runs server handshakes.
 * NewServerContext creates an SSL_CTX over the library's private OpenSSL context, then installs
 * the certificate chain, the private key, the ALPN preference and a zero ticket count. The result
 * is shared and immutable. Server then makes one SSL per connection from that context and hands
 * it, with the raw stream, to detail::Handshake in the server role. DescribeServerFailure turns a
 * failed handshake into one error.
 */
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <cerrno>

#include <climits>

#include "platform/tls/internal.h"
#include "platform/tls/provider.h"
#include "platform/tls/tls.h"

namespace qv::tls {
namespace {

// Picks our most preferred protocol that the client offered; a client that offered only
// others is refused (RFC 7301 no_application_protocol).
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  // Our list is the outer loop, so our order wins. With the client wire list "\x02h2\x08http/1.1"
  // and ours {"http/1.1","h2"}, the result is "http/1.1".
  const auto* ours = static_cast<const std::vector<std::string>*>(arg);
  for (const auto& want : *ours) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // A length byte that runs past the client's list ends this pass, so a malformed list never
      // reads out of bounds.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Causes are checked in a fixed order: I/O error, our provider's key-exchange error, the peer's
// fatal alert, then OpenSSL's reason text.
Error DescribeServerFailure(const detail::HandshakeFailure& f) {
  if (!f.io_error.ok()) {
    // A peer that hangs up shows as the end of the stream, or as a failed write.
    if (f.io_error.IsEof() || f.io_error.IsErrno(EPIPE) || f.io_error.IsErrno(ECONNRESET)) {
      return Wrap(f.io_error,
                  "tls: server handshake: the client closed the connection before the "
                  "handshake completed");
    }
    return Wrap(f.io_error, "tls: server handshake");
  }
  if (!f.key_exchange.ok())
    return Wrap(f.key_exchange, "tls: server handshake: key exchange failed");
  if (f.received_alert >= 0) {
    return Error::New(StrCat("tls: server handshake: remote error: ",
                             SSL_alert_desc_string_long(f.received_alert)));
  }
  return Error::New(StrCat("tls: server handshake: ",
                           f.reason.empty() ? std::string("internal error") : f.reason));
}

}  // namespace

ServerContext::ServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerContext::~ServerContext() = default;

Result<std::shared_ptr<const ServerContext>> NewServerContext(const ServerConfig& config) {
  QV_ASSIGN_OR_RETURN(OSSL_LIB_CTX * lib, detail::LibCtx());
  QV_ASSIGN_OR_RETURN(auto chain, ParseTrustAnchors(config.cert_chain_pem));
  QV_ASSIGN_OR_RETURN(auto ctx, detail::NewSslCtx(TLS_server_method(), config.key_exchange));
  const auto& certs = chain->impl().certs;
  // certs[0] is the leaf; the remaining certificates are sent as the chain after it.
  if (SSL_CTX_use_certificate(ctx.get(), certs[0].get()) != 1) {
    return detail::OpenSslError("use certificate");
  }
  for (size_t i = 1; i < certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), certs[i].get()) != 1) {
      return detail::OpenSslError("add chain certificate");
    }
  }
  // BIO_new_mem_buf takes an int length, so larger input cannot be passed.
  if (config.key_pem.size() > INT_MAX) return Error::New("tls: key PEM too large");
  detail::OsslPtr<BIO> bio(
      BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size())));
  if (!bio) return detail::OpenSslError("read key PEM");
  detail::OsslPtr<EVP_PKEY> key(
      PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, lib, nullptr));
  if (!key) return detail::OpenSslError("parse private key");
  // SSL_CTX_check_private_key rejects a key that does not match the leaf certificate.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return detail::OpenSslError("use private key");
  }
  // Our clients keep no sessions; tickets would only cost a round of writes.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  auto impl = std::make_unique<ServerContext::Impl>();
  impl->alpn = config.alpn;
  // The callback keeps a pointer to impl->alpn. That vector lives inside the heap-allocated Impl,
  // so the pointer stays valid for as long as the ServerContext owns it.
  if (!impl->alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, &impl->alpn);
  impl->ctx = std::move(ctx);
  return std::shared_ptr<const ServerContext>(std::make_shared<ServerContext>(std::move(impl)));
}

Result<std::unique_ptr<TlsConn>> Server(const Context& ctx, std::unique_ptr<net::Conn> raw,
                                        const ServerContext& settings) {
  detail::OsslPtr<SSL> ssl(SSL_new(settings.impl().ctx.get()));
  // Handshake would otherwise close raw, so it is closed here to keep failure handling the same on
  // every path.
  if (!ssl) {
    (void)raw->Close();
    return detail::OpenSslError("new connection");
  }
  // A server has no ECH outcome to report, so the ECH error is empty.
  return detail::Handshake(ctx, std::move(raw), std::move(ssl), detail::Role::kServer, Error(),
                           DescribeServerFailure);
}

}  // namespace qv::tls
