// Disco messages: whatever decodes as a ping or a pong is exactly what the encoder writes for
// its transaction id.
#include <algorithm>

#include "fuzz/fuzz_target.h"
#include "internal/magicsock/disco.h"

QV_FUZZ_TARGET(disco) {
  namespace ms = qv::magicsock;
  const ms::DecodedDisco d = ms::DecodeDisco(input);
  QV_FUZZ_CHECK(!(d.is_ping && d.is_pong), "both a ping and a pong");
  if (!d.ok) {
    QV_FUZZ_CHECK(!d.is_ping && !d.is_pong, "a failed decode says ping or pong");
    return;
  }
  QV_FUZZ_CHECK(input.size() >= ms::kDiscoSize, "decoded ", input.size(), " bytes");
  if (!d.is_ping && !d.is_pong) return;
  const ms::DiscoMessage again = d.is_ping ? ms::EncodeDiscoPing(d.tx) : ms::EncodeDiscoPong(d.tx);
  QV_FUZZ_CHECK(std::equal(again.begin(), again.end(), input.begin()),
                "the message encoded again differs from its first 17 bytes");
}
