/*
 * Asks a STUN server for the address a UDP socket's traffic appears to come from. Each path
 * resolves the server with resolveUDPAddr, sends one Binding request with a fresh transaction ID
 * and parses the reply against that ID. DiscoverReflexiveFromPort binds the port and hands the
 * socket to STUNConn, which waits past datagrams that are not the answer. DiscoverReflexive reads
 * only once.
 */
#include "internal/magicsock/reflexive.h"

#include <array>
#include <memory>

#include "internal/magicsock/stun.h"
#include "platform/net/resolve.h"

namespace qv::magicsock {
namespace {

// now + limit, or the context's deadline when that comes earlier.
Time EarlierDeadline(const Context& ctx, Duration limit) {
  Duration d = limit;
  if (auto left = ctx.Remaining(); left && *left < d) d = *left;
  return RealClock().Now() + d;
}

// The cause is kept, so IsDeadline and IsCanceled still hold on the wrapped error.
Error ReadError(Error cause) { return Wrap(std::move(cause), "magicsock: STUN read"); }

}  // namespace

Error ErrStableListenPortRequired() {
  static const Error e = Error::New("magicsock: stable listen port is required");
  return e;
}

Result<net::AddrPort> resolveUDPAddr(const Context& ctx, std::string_view host_port) {
  QV_ASSIGN_OR_RETURN(auto addrs, net::LookupHostPort(ctx, host_port));
  for (const auto& a : addrs) {
    if (a.Addr().Is4()) return a;
  }
  // Reached only when no address is IPv4, so an empty lookup fails here instead of calling front()
  // on an empty list.
  if (addrs.empty()) return Error::New(StrCat("lookup ", host_port, ": no addresses"));
  return addrs.front();
}

Result<net::AddrPort> STUNConn(const Context& ctx, net::UDPConn& conn, std::string_view server) {
  QV_ASSIGN_OR_RETURN(net::AddrPort to, resolveUDPAddr(ctx, server));
  QV_ASSIGN_OR_RETURN(TxID tx, NewTxID());
  QV_RETURN_IF_ERROR(conn.SetReadDeadline(EarlierDeadline(ctx, kSTUNTimeout)));
  // The caller goes on using the socket (the daemon serves disco on it next).
  struct ClearDeadline {
    net::UDPConn& c;
    // Time{} clears the deadline. Because the destructor runs on every return, the macro returns
    // included, no deadline stays on the caller's socket.
    ~ClearDeadline() { (void)c.SetReadDeadline(Time{}); }
  } clear{conn};

  const auto req = EncodeBindingRequest(tx);
  QV_RETURN_IF_ERROR(conn.WriteTo(ctx, req, to));
  std::array<uint8_t, kSTUNReadBuffer> buf;
  for (;;) {
    auto got = conn.ReadFrom(ctx, buf);
    if (!got.ok()) return ReadError(got.error());
    auto ep = ParseBindingResponse(ByteView(buf.data(), got->n), tx);
    // A failed parse only means this datagram was not the answer, so the loop reads again until
    // the deadline or cancellation ends the read.
    if (ep.ok()) return ep;
  }
}

Result<net::AddrPort> DiscoverReflexiveFromPort(const Context& ctx, uint16_t port,
                                                std::string_view server) {
  if (port == 0) return ErrStableListenPortRequired();
  auto conn = net::ListenUDPAddr(net::AddrPort(net::IPAddr::IPv4Unspecified(), port));
  if (!conn.ok()) {
    return Wrap(conn.error(), StrCat("magicsock: bind discovery port ", port));
  }
  return STUNConn(ctx, **conn, server);
}

Result<net::AddrPort> DiscoverReflexive(const Context& ctx, std::string_view server) {
  QV_ASSIGN_OR_RETURN(net::AddrPort to, resolveUDPAddr(ctx, server));
  QV_ASSIGN_OR_RETURN(auto conn, net::DialUDPAddr(to));
  QV_ASSIGN_OR_RETURN(TxID tx, NewTxID());
  // The context's deadline, however far away; only without one the default bound.
  auto left = ctx.Remaining();
  QV_RETURN_IF_ERROR(conn->SetDeadline(RealClock().Now() + (left ? *left : kSTUNTimeout)));
  const auto req = EncodeBindingRequest(tx);
  QV_RETURN_IF_ERROR(conn->Write(ctx, req));
  std::array<uint8_t, kSTUNReadBuffer> buf;
  auto n = conn->Read(ctx, buf);
  if (!n.ok()) return ReadError(n.error());
  // Unlike STUNConn, a first datagram that does not match fails here with the parse error.
  return ParseBindingResponse(ByteView(buf.data(), *n), tx);
}

}  // namespace qv::magicsock
