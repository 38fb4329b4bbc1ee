// NAT-PMP responses (RFC 6886): the public-address and mapping answers decode only from
// responses of their own opcode, and a grant only for the port it names.
#include "fuzz/fuzz_target.h"
#include "internal/magicsock/natpmp.h"

QV_FUZZ_TARGET(natpmp) {
  namespace ms = qv::magicsock;
  auto addr = ms::decodeNATPMPAddressResponse(input);
  if (addr.ok()) {
    QV_FUZZ_CHECK(addr->Is4(), "a public address ", addr->String());
    QV_FUZZ_CHECK(input[1] == (ms::kNATPMPResponseBit | ms::kNATPMPOpAddress),
                  "an address from opcode ", input[1]);
  }
  // The port asked for is the one the reply names, so replies get past that check.
  const uint16_t port = input.size() >= 10 ? qv::Be16(input.data() + 8) : 0;
  auto grant = ms::decodeNATPMPMapResponse(input, port);
  if (grant.ok()) {
    QV_FUZZ_CHECK(input[1] == (ms::kNATPMPResponseBit | ms::kNATPMPOpMapUDP),
                  "a grant from opcode ", input[1]);
    QV_FUZZ_CHECK(!ms::decodeNATPMPMapResponse(input, port ^ 1).ok(), "a grant for port ", port,
                  " is taken for port ", port ^ 1);
  }
}
