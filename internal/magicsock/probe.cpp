/*
 * Confirms a direct path to a peer: ProbeAll tries the PeerPath's candidates one at a time, and
 * Probe pings each from its own dialed socket and waits for the pong carrying the same nonce. The
 * first candidate that answers goes to ConfirmDirect and is returned.
 */
#include "internal/magicsock/probe.h"

#include <array>
#include <memory>

#include "internal/magicsock/disco.h"
#include "internal/magicsock/peer_path.h"
#include "internal/magicsock/responder.h"
#include "platform/net/udp.h"

namespace qv::magicsock {

Error ErrNoDirectPath() {
  static const Error e = Error::New("magicsock: no direct path confirmed");
  return e;
}

Error Probe(const Context& ctx, const net::AddrPort& target, Duration timeout) {
  QV_ASSIGN_OR_RETURN(auto conn, net::DialUDPAddr(target));
  QV_ASSIGN_OR_RETURN(DiscoTxID tx, NewDiscoNonce());
  Duration d = timeout;
  // With a 2 s timeout and 500 ms left on the context, the deadline becomes now + 500 ms. With no
  // context deadline, the 2 s stays.
  if (auto left = ctx.Remaining(); left && *left < d) d = *left;
  QV_RETURN_IF_ERROR(conn->SetDeadline(RealClock().Now() + d));
  QV_RETURN_IF_ERROR(conn->Write(ctx, EncodeDiscoPing(tx)));
  std::array<uint8_t, kDiscoReadBuffer> buf;
  for (;;) {
    QV_ASSIGN_OR_RETURN(size_t n, conn->Read(ctx, buf));
    DecodedDisco msg = DecodeDisco(ByteView(buf.data(), n));
    if (msg.ok && msg.is_pong && msg.tx == tx) return Error();
  }
}

Result<net::AddrPort> ProbeAll(const Context& ctx, PeerPath& path, Duration timeout) {
  for (const auto& candidate : path.Candidates()) {
    if (Probe(ctx, candidate, timeout).ok()) {
      (void)path.ConfirmDirect(candidate);
      return candidate;
    }
  }
  return ErrNoDirectPath();
}

}  // namespace qv::magicsock
