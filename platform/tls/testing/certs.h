// Certificates made at test time, with chosen names and validity, so no test depends on a
// committed certificate expiring.
#pragma once

#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace qv::tls::testing {

struct CertOptions {
  std::string common_name = "test";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  Time not_before;
  Time not_after;
  bool is_ca = false;
};

struct KeyAndCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// A fresh P-256 key and its certificate, signed by issuer, or self-signed when issuer is null.
Result<KeyAndCert> MakeCert(const CertOptions& options, const KeyAndCert* issuer = nullptr);

// A CA and a leaf it signed for the given names, both valid from an hour before now until
// valid_for after now (now from clock).
struct TestPki {
  KeyAndCert ca;
  KeyAndCert leaf;
};
Result<TestPki> MakeTestPki(Clock& clock, std::vector<std::string> dns_names,
                            std::vector<std::string> ip_addresses, Duration valid_for = 24h);

}  // namespace qv::tls::testing
