// The TLS settings of every TLS connection the daemon makes: TLS 1.3 with the hybrid key exchange
// X25519MLKEM768 only, so a server that offers only classical groups fails the handshake.
#pragma once

#include "platform/http/client.h"
#include "platform/tls/config.h"

namespace qv::pqcrypto {

// TLS 1.3 only, key-exchange groups exactly [X25519MLKEM768], server certificates checked
// against the system roots. The server name is left for each connection to fill in.
tls::ClientConfig TLSConfig();

// Dials host:port over TCP and runs a TLS handshake with config, naming host as the server.
http::Dialer TLSDialer(tls::ClientConfig config);

// The HTTP client's default options with every connection made through TLSDialer(TLSConfig()),
// for https URLs: the dialer speaks TLS whatever the scheme.
http::ClientOptions HTTPTransport();

}  // namespace qv::pqcrypto
