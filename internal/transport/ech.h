// Encrypted Client Hello configurations published in a server's DNS HTTPS record.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/http/client.h"

namespace qv::transport {

// The public DNS-over-HTTPS resolver asked for HTTPS records (JSON answers).
inline constexpr std::string_view kDefaultDoHResolver = "https://cloudflare-dns.com";
// Bound of one lookup.
inline constexpr Duration kEchLookupTimeout = std::chrono::seconds(4);

// Where a lookup goes and how it gets there.
struct EchLookup {
  std::string resolver = std::string(kDefaultDoHResolver);
  // Unset: TCP, then TLS with the platform's default settings for https resolvers.
  http::Dialer dialer{};
};

// The ECH configuration list of host's HTTPS record, asked of the resolver at
// "/dns-query?type=HTTPS&name=<host>"; empty on any failure or when there is none. Never takes
// longer than kEchLookupTimeout.
Bytes fetchECHConfigList(const Context& ctx, std::string_view host, const EchLookup& lookup = {});

// The record data of an RFC 3597 generic text ("\# <length> <hex> <hex>..."); empty when the
// text is not of that form.
Bytes parseGenericRDATA(std::string_view text);

// The value of the "ech" parameter (key 5) of SVCB/HTTPS record data (RFC 9460); empty when
// there is none or the data is malformed.
Bytes echFromSVCB(ByteView rdata);

}  // namespace qv::transport
