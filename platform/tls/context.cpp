// SSL_CTX construction shared by clients and servers.
#include <openssl/ssl.h>

#include "platform/tls/hybrid_kem.h"
#include "platform/tls/internal.h"
#include "platform/tls/provider.h"

namespace qv::tls::detail {

Result<OsslPtr<SSL_CTX>> NewSslCtx(const SSL_METHOD* method, KeyExchange kx) {
  QV_ASSIGN_OR_RETURN(OSSL_LIB_CTX * lib, LibCtx());
  OsslPtr<SSL_CTX> ctx(SSL_CTX_new_ex(lib, nullptr, method));
  if (!ctx) return OpenSslError("new SSL context");
  // The defaults serve kHybridOnly: TLS 1.3 only, with the hybrid group as the only offer.
  // kPlatformDefault lowers the floor to TLS 1.2 and adds classical groups after the hybrid one.
  // kClassicalOnly keeps TLS 1.3 but offers only X25519.
  int min_version = TLS1_3_VERSION;
  const char* groups = kX25519MlKem768Name;
  switch (kx) {
    case KeyExchange::kHybridOnly:
      break;
    case KeyExchange::kPlatformDefault:
      min_version = TLS1_2_VERSION;
      groups = "X25519MLKEM768:X25519:P-256:P-384";
      break;
    case KeyExchange::kClassicalOnly:
      groups = "X25519";
      break;
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return OpenSslError("set protocol versions");
  }
  if (SSL_CTX_set1_groups_list(ctx.get(), groups) != 1) {
    // The group list is quoted in the error so that a name the library context rejects can be
    // seen.
    return OpenSslError(StrCat("set key exchange groups \"", groups, "\""));
  }
  // Renegotiation does not exist in TLS 1.3; refuse it where TLS 1.2 is allowed.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  return ctx;
}

}  // namespace qv::tls::detail
