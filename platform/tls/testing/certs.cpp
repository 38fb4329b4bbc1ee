/*
 * Generates certificates for tests, each with a fresh P-256 key, and returns the certificate and
 * key as PEM strings. MakeCert signs with its own key when given no issuer, which makes the
 * certificate self-signed. Given an issuer, it parses that issuer's PEM key and certificate and
 * signs with them. MakeTestPki calls MakeCert twice: first for a CA, then for a leaf signed by
 * that CA. Both certificates share one validity window, which is derived from the clock.
 */
#include "platform/tls/testing/certs.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "platform/base/bytes.h"

namespace qv::tls::testing {
namespace {

// Lets std::unique_ptr call an OpenSSL free function, so early returns release what was allocated.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports only the oldest queued OpenSSL error and discards the rest. With an empty queue the text
// is "unknown".
Error SslError(std::string_view op) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return Error::New(StrCat("test certs: ", op, ": ", buf));
}

// The returned string is a copy, so it outlives the BIO.
std::string ToPem(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

time_t ToTimeT(Time t) {
  return static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The issuer certificate is what "keyid:always" reads its key identifier from. For a self-signed
// certificate, issuer and cert are the same object.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<KeyAndCert> MakeCert(const CertOptions& options, const KeyAndCert* issuer) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return SslError("generate key");

  PkeyPtr issuer_key;
  X509Ptr issuer_cert;
  if (issuer != nullptr) {
    BioPtr kb(BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size())));
    issuer_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    BioPtr cb(BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size())));
    issuer_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!issuer_key || !issuer_cert) return SslError("read issuer");
  }

  X509Ptr cert(X509_new());
  if (!cert) return SslError("new certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  // The top bit is cleared so the serial encodes as a positive DER integer.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), ToTimeT(options.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), ToTimeT(options.not_after)) == nullptr) {
    return SslError("set validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer, the issuer name equals the subject name.
  X509_set_issuer_name(cert.get(), issuer_cert ? X509_get_subject_name(issuer_cert.get()) : name);
  X509_set_pubkey(cert.get(), key.get());

  X509* signer_cert = issuer_cert ? issuer_cert.get() : cert.get();
  bool ok = AddExt(cert.get(), signer_cert, NID_basic_constraints,
                   options.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExt(cert.get(), signer_cert, NID_key_usage,
                   options.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            AddExt(cert.get(), signer_cert, NID_subject_key_identifier, "hash") &&
            (issuer_cert == nullptr ||
             AddExt(cert.get(), signer_cert, NID_authority_key_identifier, "keyid:always"));
  if (!options.is_ca) ok = ok && AddExt(cert.get(), signer_cert, NID_ext_key_usage, "serverAuth");
  std::string san;
  for (const auto& d : options.dns_names) san += StrCat(san.empty() ? "" : ",", "DNS:", d);
  for (const auto& ip : options.ip_addresses) san += StrCat(san.empty() ? "" : ",", "IP:", ip);
  if (!san.empty()) ok = ok && AddExt(cert.get(), signer_cert, NID_subject_alt_name, san);
  if (!ok) return SslError("add extensions");

  EVP_PKEY* signer_key = issuer_key ? issuer_key.get() : key.get();
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) == 0) return SslError("sign");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The private key is written unencrypted, since no cipher is passed.
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return SslError("write PEM");
  }
  // The certificate PEM comes first and the key PEM second.
  return KeyAndCert{ToPem(cert_bio.get()), ToPem(key_bio.get())};
}

Result<TestPki> MakeTestPki(Clock& clock, std::vector<std::string> dns_names,
                            std::vector<std::string> ip_addresses, Duration valid_for) {
  Time now = clock.Now();
  CertOptions ca_options;
  ca_options.common_name = "Test CA";
  ca_options.is_ca = true;
  // Starting an hour before now makes the certificates already valid to a checker whose clock lags
  // by up to an hour.
  ca_options.not_before = now - 1h;
  ca_options.not_after = now + valid_for;
  QV_ASSIGN_OR_RETURN(KeyAndCert ca, MakeCert(ca_options));
  CertOptions leaf_options;
  // The leaf's CN is its first DNS name, or "test" when none is given.
  leaf_options.common_name = dns_names.empty() ? "test" : dns_names.front();
  leaf_options.dns_names = std::move(dns_names);
  leaf_options.ip_addresses = std::move(ip_addresses);
  leaf_options.not_before = now - 1h;
  leaf_options.not_after = now + valid_for;
  QV_ASSIGN_OR_RETURN(KeyAndCert leaf, MakeCert(leaf_options, &ca));
  return TestPki{std::move(ca), std::move(leaf)};
}

}  // namespace qv::tls::testing
