// Settings of TLS clients and servers: key exchange, trust anchors (certificate pins), server
// name, application protocols, and the Encrypted Client Hello hand-over.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace qv::tls {

enum class KeyExchange {
  // TLS 1.3 only with the single group X25519MLKEM768: a server without it fails the handshake.
  kHybridOnly,
  // The stack's general-purpose settings: TLS 1.2 and 1.3, X25519MLKEM768 first, then X25519,
  // P-256 and P-384. For connections to third-party services (a DNS-over-HTTPS resolver).
  kPlatformDefault,
  // TLS 1.3 with X25519 only: the classical baseline of measurements and tests.
  kClassicalOnly,
};

// A set of trust anchors parsed from PEM: used instead of the system roots. Any of them ends a
// chain, also one that is not self-signed, so a server's own certificate works as a pin.
class TrustAnchors {
 public:
  struct Impl;
  explicit TrustAnchors(std::unique_ptr<Impl> impl);
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  size_t size() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Every certificate in pem (other PEM blocks are skipped). Fails with "tls: no certificate in
// PEM" when there is none, and with the parse error when a certificate block is damaged.
Result<std::shared_ptr<const TrustAnchors>> ParseTrustAnchors(std::string_view pem);

struct ClientConfig {
  // The host the certificate must name. A DNS name is also sent as server name indication; an
  // IP literal ("192.0.2.1", "2001:db8::1", "[2001:db8::1]") sends none and is checked against
  // the certificate's IP address entries.
  std::string server_name;
  // Application protocols offered, in order of preference; empty: no ALPN extension.
  std::vector<std::string> alpn;
  KeyExchange key_exchange = KeyExchange::kHybridOnly;
  // Trust anchors (a pin); nullptr: the system roots.
  std::shared_ptr<const TrustAnchors> roots;
  // An Encrypted Client Hello configuration list (RFC 9460 "ech" value). This stack cannot send
  // ECH: a non-empty list is accepted, the handshake goes ahead without it, and the connection
  // reports ErrEchUnsupported() in its state.
  Bytes ech_config_list;
  // The time certificates are checked at; nullptr: the real clock.
  Clock* clock = nullptr;
};

struct ServerConfig {
  // The certificate chain (leaf first) and its private key, in PEM.
  std::string cert_chain_pem;
  std::string key_pem;
  // Application protocols accepted, in order of preference. A client offering only others is
  // refused; empty: none is chosen.
  std::vector<std::string> alpn;
  KeyExchange key_exchange = KeyExchange::kHybridOnly;
};

// "tls: this TLS stack cannot use Encrypted Client Hello", the error a connection reports when
// an ECH configuration list was handed over (compare with Error::Is).
Error ErrEchUnsupported();
// Whether this stack can send Encrypted Client Hello (it cannot).
constexpr bool EchSupported() { return false; }

}  // namespace qv::tls
