/*
 * Builds TLS client settings and runs client handshakes on top of a raw net::Conn.
 * NewClientContext turns a ClientConfig into a shared OpenSSL context once, with peer verification
 * against the system roots or a pinned set of anchors, plus the ALPN list. Client then makes one
 * SSL object per connection from that context and sets the name or IP address the certificate must
 * match, and an optional verification time. It hands all of this to detail::Handshake along with a
 * function that turns a handshake failure into a message. Every failure before the handshake
 * starts closes the raw connection.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <cerrno>

#include <chrono>
#include <climits>

#include "platform/tls/hybrid_kem.h"
#include "platform/tls/internal.h"
#include "platform/tls/tls.h"

namespace qv::tls {
namespace {

// The address text of an IP literal ("[::1]" loses its brackets), or "" for a DNS name.
std::string IpLiteral(std::string_view name) {
  // Only a bracketed form loses its brackets: "[::1]" is tested as "::1", and "::1" is tested as
  // it is.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::string s(name);
  unsigned char buf[16];
  // buf only receives the parsed address, which is then discarded; 16 bytes holds either family.
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return s;
  }
  return "";
}

// Builds the ALPN wire form: each protocol as one length byte followed by its text. For example,
// {"h2", "http/1.1"} becomes 2, 'h', '2', 8 and the eight letters, 12 bytes in all. A name of 0
// bytes or of more than 255 bytes fails.
Result<Bytes> AlpnWire(const std::vector<std::string>& protos) {
  Bytes wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) {
      return Error::New(StrCat("tls: application protocol \"", p, "\" must be 1-255 bytes"));
    }
    wire.push_back(static_cast<uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

// Groups the verify results that mean the chain did not reach a trusted anchor.
// DescribeClientFailure reports these as a pin mismatch when roots are pinned.
bool IsChainError(long v) {
  switch (v) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

// Checks run in a fixed order and the first that applies wins: I/O error, certificate
// verification, key exchange, received alert, then the handshake's own reason.
Error DescribeClientFailure(const ClientConfig& config, const detail::HandshakeFailure& f) {
  if (!f.io_error.ok()) {
    // A peer that hangs up shows as the end of the stream, or as a failed write.
    if (f.io_error.IsEof() || f.io_error.IsErrno(EPIPE) || f.io_error.IsErrno(ECONNRESET)) {
      return Wrap(f.io_error,
                  "tls: handshake: the server closed the connection before the "
                  "handshake completed");
    }
    return Wrap(f.io_error, "tls: handshake");
  }
  if (f.verify_result != X509_V_OK) {
    const long v = f.verify_result;
    if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return Error::New(
          StrCat("tls: server certificate is not valid for \"", config.server_name, "\""));
    }
    if (v == X509_V_ERR_CERT_HAS_EXPIRED) return Error::New("tls: server certificate has expired");
    if (v == X509_V_ERR_CERT_NOT_YET_VALID) {
      return Error::New("tls: server certificate is not valid yet");
    }
    // With pinned roots, a chain that reaches no anchor means the server showed a certificate
    // other than the pin, such as one from an unrelated PKI.
    if (config.roots != nullptr && IsChainError(v)) {
      return Error::New("tls: server certificate does not match the pinned certificate");
    }
    std::string why = X509_verify_cert_error_string(v);
    if (IsChainError(v)) return Error::New(StrCat("tls: server certificate is not trusted: ", why));
    return Error::New(StrCat("tls: server certificate verify failed: ", why));
  }
  if (!f.key_exchange.ok()) return Wrap(f.key_exchange, "tls: handshake: key exchange failed");
  // A negative value means no alert was received.
  if (f.received_alert >= 0) {
    std::string alert = SSL_alert_desc_string_long(f.received_alert);
    // A server without the hybrid group has nothing to agree on and says handshake_failure.
    if (f.received_alert == SSL_AD_HANDSHAKE_FAILURE &&
        config.key_exchange == KeyExchange::kHybridOnly) {
      return Error::New(StrCat("tls: handshake: remote error: ", alert,
                               " (the server may not support the key exchange X25519MLKEM768)"));
    }
    return Error::New(StrCat("tls: handshake: remote error: ", alert));
  }
  return Error::New(
      StrCat("tls: handshake: ", f.reason.empty() ? std::string("internal error") : f.reason));
}

}  // namespace

ClientContext::ClientContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientContext::~ClientContext() = default;
const ClientConfig& ClientContext::config() const { return impl_->config; }

Result<std::shared_ptr<const ClientContext>> NewClientContext(const ClientConfig& config) {
  if (config.server_name.empty()) return Error::New("tls: client needs a server name");
  // detail::NewSslCtx applies the key exchange mode; the context is moved into Impl at the end.
  QV_ASSIGN_OR_RETURN(auto ctx, detail::NewSslCtx(TLS_client_method(), config.key_exchange));
  // SSL_VERIFY_PEER makes a failed certificate check end the handshake; the null callback keeps
  // OpenSSL's own verdict.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (config.roots == nullptr) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return detail::OpenSslError("load the system roots");
    }
  } else {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return detail::OpenSslError("new certificate store");
    SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns it now
    for (const auto& cert : config.roots->impl().certs) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        // The same certificate twice in a pin is harmless.
        if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          return detail::OpenSslError("add trust anchor");
        }
        ERR_clear_error();
      }
    }
    // A pinned certificate need not be self-signed: any anchor may end the chain.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  }
  if (!config.alpn.empty()) {
    QV_ASSIGN_OR_RETURN(Bytes wire, AlpnWire(config.alpn));
    // Unlike most of OpenSSL, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx.get(), wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return detail::OpenSslError("set application protocols");
    }
  }
  auto impl = std::make_unique<ClientContext::Impl>();
  impl->config = config;
  impl->ctx = std::move(ctx);
  return std::shared_ptr<const ClientContext>(std::make_shared<ClientContext>(std::move(impl)));
}

Result<std::unique_ptr<TlsConn>> Client(const Context& ctx, std::unique_ptr<net::Conn> raw,
                                        const ClientContext& settings) {
  const ClientConfig& config = settings.config();
  // Every early return below goes through fail, which closes the raw connection. Once the
  // handshake call takes the connection, Client no longer owns it.
  auto fail = [&](Error err) -> Error {
    (void)raw->Close();
    return err;
  };
  detail::OsslPtr<SSL> ssl(SSL_new(settings.impl().ctx.get()));
  if (!ssl) return fail(detail::OpenSslError("new connection"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An empty result means a DNS name. That name is sent as SNI and checked against the
  // certificate's names.
  std::string ip = IpLiteral(config.server_name);
  if (ip.empty()) {
    // Server name indication, and the name the certificate must carry.
    if (SSL_set_tlsext_host_name(ssl.get(), config.server_name.c_str()) != 1) {
      return fail(detail::OpenSslError("set server name"));
    }
    // Refuses wildcards that are only part of a label. A full "*.wild.test" still covers exactly
    // one label.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), config.server_name.c_str()) != 1) {
      return fail(detail::OpenSslError("set verified host name"));
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) != 1) {
    // No name indication for an address (RFC 6066); its IP entry is checked instead.
    return fail(detail::OpenSslError("set verified IP address"));
  }
  if (config.clock != nullptr) {
    // The clock's time is cut to whole seconds, as X509_VERIFY_PARAM_set_time takes a time_t.
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(config.clock->Now().time_since_epoch());
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(secs.count()));
  }
  // An ECH list does not stop the handshake. Only whether the list is empty is looked at, and a
  // non-empty one leaves ErrEchUnsupported() for the connection to report.
  Error ech_error = config.ech_config_list.empty() ? Error() : ErrEchUnsupported();
  return detail::Handshake(
      ctx, std::move(raw), std::move(ssl), detail::Role::kClient, std::move(ech_error),
      [&config](const detail::HandshakeFailure& f) { return DescribeClientFailure(config, f); });
}

Result<std::unique_ptr<TlsConn>> Client(const Context& ctx, std::unique_ptr<net::Conn> raw,
                                        const ClientConfig& config) {
  // Builds a one-off context for this connection, with the same checks as a shared one.
  auto settings = NewClientContext(config);
  if (!settings.ok()) {
    (void)raw->Close();
    return settings.error();
  }
  return Client(ctx, std::move(raw), **settings);
}

}  // namespace qv::tls
