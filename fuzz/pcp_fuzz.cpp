// PCP MAP responses (RFC 6887): a mapping taken from a response names a usable external
// endpoint, its address field survives being written again, and our own request sent back is
// never taken for an answer.
#include <algorithm>

#include "fuzz/fuzz_target.h"
#include "internal/magicsock/pcp.h"

QV_FUZZ_TARGET(pcp) {
  namespace ms = qv::magicsock;
  // The nonce asked for is the one the reply carries, so replies get past that check.
  constexpr size_t kNonceOffset = 24;
  ms::PCPNonce nonce{};
  if (input.size() >= kNonceOffset + nonce.size()) {
    std::copy_n(input.begin() + kNonceOffset, nonce.size(), nonce.begin());
  }
  const auto gateway = qv::net::IPAddr::MustParse("192.168.1.1");
  auto m = ms::decodePCPMapResponse(input, nonce, gateway, 41641);
  if (m.ok()) {
    QV_FUZZ_CHECK(m->External.IsValid() && m->External.Port() != 0, "the external endpoint ",
                  m->External.String());
    QV_FUZZ_CHECK(!m->External.Addr().IsUnspecified() && !m->External.Addr().Is4In6(),
                  "the external address ", m->External.Addr().String());
    QV_FUZZ_CHECK(m->Protocol == "pcp" && m->Gateway == gateway && m->InternalPort == 41641,
                  "the mapping's own fields");
  }
  if (input.size() >= 16) {
    const qv::ByteView field = input.first(16);
    const qv::net::IPAddr a = ms::parsePCPAddress(field);
    if (a.IsValid()) {
      const auto again = ms::putPCPAddress(a);
      QV_FUZZ_CHECK(std::equal(again.begin(), again.end(), field.begin()), "the address ",
                    a.String(), " is written back differently");
    }
  }
  const auto request = ms::encodePCPMapRequest(nonce, gateway, 41641, 7200);
  QV_FUZZ_CHECK(!ms::decodePCPMapResponse(request, nonce, gateway, 41641).ok(),
                "our own request is taken for a response");
}
