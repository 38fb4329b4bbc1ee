// Encrypted Client Hello configurations published in a server's DNS HTTPS record.
#pragma once

#include <string_view>

#include "platform/base/bytes.h"

namespace qv::transport {

// The record data of an RFC 3597 generic text ("\# <length> <hex> <hex>..."); empty when the
// text is not of that form.
Bytes parseGenericRDATA(std::string_view text);

// The value of the "ech" parameter (key 5) of SVCB/HTTPS record data (RFC 9460); empty when
// there is none or the data is malformed.
Bytes echFromSVCB(ByteView rdata);

}  // namespace qv::transport
