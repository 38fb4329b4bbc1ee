// ML-DSA-65 contexts of the post-quantum authority signatures. The authority signs with the same
// bytes; each is distinct, so a node signature can never pass as a route signature.
#pragma once

#include <string_view>

namespace qv::sign {

// Context of `pqSig`, the signature over the node form (17 bytes).
inline constexpr std::string_view kNodeSignatureContext = "quorvalen-node-v1";
static_assert(kNodeSignatureContext.size() == 17);

// Context of `pqRouteSig`, the signature over the route form (19 bytes).
inline constexpr std::string_view kRouteSignatureContext = "quorvalen-routes-v1";
static_assert(kRouteSignatureContext.size() == 19);

}  // namespace qv::sign
