/*
 * Parses PEM text into a set of X509 trust anchors and supplies the shared error for the
 * unsupported Encrypted Client Hello. ParseTrustAnchors walks the PEM blocks one by one, keeps the
 * certificate blocks and skips any other kind. It fails when no certificate remains.
 */
#include "platform/tls/config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

#include "platform/tls/internal.h"
#include "platform/tls/provider.h"

namespace qv::tls {

TrustAnchors::TrustAnchors(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrustAnchors::~TrustAnchors() = default;
size_t TrustAnchors::size() const { return impl_->certs.size(); }

Result<std::shared_ptr<const TrustAnchors>> ParseTrustAnchors(std::string_view pem) {
  QV_ASSIGN_OR_RETURN(OSSL_LIB_CTX * lib, detail::LibCtx());
  // BIO_new_mem_buf takes an int length, so larger text could not be passed whole.
  if (pem.size() > INT_MAX) return Error::New("tls: PEM text too large");
  detail::OsslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return detail::OpenSslError("read PEM");
  auto impl = std::make_unique<TrustAnchors::Impl>();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A block whose base64 is damaged also ends the loop here, so it counts as no certificate
    // rather than as a parse error.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // The end of the text (or trailing bytes that hold no PEM block).
      ERR_clear_error();
      break;
    }
    std::string_view kind(name);
    bool is_cert =
        kind == "CERTIFICATE" || kind == "TRUSTED CERTIFICATE" || kind == "X509 CERTIFICATE";
    if (is_cert) {
      // d2i frees the object and clears the pointer when it fails.
      X509* out = X509_new_ex(lib, nullptr);
      const unsigned char* p = data;
      bool parsed = out != nullptr && d2i_X509(&out, &p, len) != nullptr;
      detail::OsslPtr<X509> cert(out);
      // The DER must use up the whole block. A p that stops short of data + len means trailing
      // bytes, which fail like a parse error.
      if (!parsed || p != data + len) {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        return detail::OpenSslError("parse certificate");
      }
      impl->certs.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  if (impl->certs.empty()) return Error::New("tls: no certificate in PEM");
  return std::shared_ptr<const TrustAnchors>(std::make_shared<TrustAnchors>(std::move(impl)));
}

Error ErrEchUnsupported() {
  // Never destroyed: a thread may still return it while the process exits.
  static const Error& err =
      *new Error(Error::New("tls: this TLS stack cannot use Encrypted Client Hello"));
  return err;
}

}  // namespace qv::tls
