#include "internal/dns/server.h"

#include "platform/net/resolve.h"

namespace qv::dns {
namespace {

// Bounds resolving the server's own address.
constexpr Duration kResolveTimeout = 10s;

bool TryTake(std::atomic<size_t>& used, size_t slots) {
  size_t n = used.load(std::memory_order_relaxed);
  do {
    if (n >= slots) return false;
  } while (!used.compare_exchange_weak(n, n + 1, std::memory_order_acquire));
  return true;
}

void Give(std::atomic<size_t>& used) { used.fetch_sub(1, std::memory_order_release); }

Context LifeParent(Clock* clock) { return clock != nullptr ? Background(*clock) : Background(); }

}  // namespace

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<Zone> zone, std::string_view addr,
                                          std::vector<std::string> upstreams, ServerOptions opts) {
  auto ctx = WithTimeout(Background(), kResolveTimeout);
  auto addrs = net::LookupHostPort(ctx.ctx, addr);
  ctx.cancel();
  if (!addrs.ok()) return addrs.error();
  // The first IPv4 address, as a resolver for UDP prefers, else the first one.
  net::AddrPort bind_to = addrs->front();
  for (const net::AddrPort& a : *addrs) {
    if (a.Addr().Is4()) {
      bind_to = a;
      break;
    }
  }
  QV_ASSIGN_OR_RETURN(auto conn, net::ListenUDPAddr(bind_to));
  return std::unique_ptr<Server>(
      new Server(std::move(zone), std::move(conn), std::move(upstreams), opts));
}

Server::Server(std::shared_ptr<Zone> zone, std::unique_ptr<net::UDPConn> conn,
               std::vector<std::string> upstreams, ServerOptions opts)
    : zone_(std::move(zone)),
      conn_(std::move(conn)),
      opts_(opts),
      life_(WithCancel(LifeParent(opts.clock))),
      upstreams_(std::move(upstreams)),
      pool_(opts.serve_slots) {}

Server::~Server() { (void)Close(); }

Error Server::Close() {
  life_.cancel();
  return conn_->Close();
}

void Server::SetUpstreams(std::vector<std::string> list) {
  qv::WriterLock lock(mu_);
  upstreams_ = std::move(list);
}

std::vector<std::string> Server::currentUpstreams() const {
  qv::ReaderLock lock(mu_);
  return upstreams_;
}

bool Server::hasUpstreams() const {
  qv::ReaderLock lock(mu_);
  return !upstreams_.empty();
}

Error Server::Serve(const Context& ctx) {
  auto watcher = ctx.AfterFunc([this] { (void)conn_->Close(); });
  Bytes buf(kMaxMessage);
  for (;;) {
    auto got = conn_->ReadFrom(ctx, buf);
    if (ctx.Done()) return ctx.Err();
    if (!got.ok()) return got.error();
    if (!TryTake(serving_, opts_.serve_slots)) continue;  // full: dropped
    // The whole datagram, at its length: cutting it would forward a corrupted query.
    const ByteView dgram(buf.data(), got->n);
    auto m = ParseMessage(dgram);
    if (!m.ok() || m->header.response()) {
      Give(serving_);
      continue;
    }
    const bool upstreams = hasUpstreams();
    if (!upstreams || zone_->InZone(m->question.name)) {
      // A zone answer never waits, so it costs no hand-over to a task: this is the hot path.
      (void)conn_->WriteTo(life_.ctx, zoneAnswer(*m, upstreams), got->from);
      Give(serving_);
      continue;
    }
    pool_.Submit([this, query = Bytes(dgram.begin(), dgram.end()), from = got->from] {
      auto reply = respond(query);
      if (reply.ok()) (void)conn_->WriteTo(life_.ctx, *reply, from);
      Give(serving_);
    });
  }
}

Bytes Server::zoneAnswer(const Message& m, bool recursion_available) const {
  const ZoneAddrs addrs = zone_->Lookup(m.question.name);
  std::optional<net::IPAddr> answer;
  if (m.question.type == kTypeA) answer = addrs.a;
  if (m.question.type == kTypeAAAA) answer = addrs.aaaa;
  const uint16_t rcode = !answer && !addrs.any() ? kRcodeNXDomain : kRcodeNoError;
  return BuildZoneReply(m, recursion_available, rcode, answer);
}

Result<Bytes> Server::respond(ByteView query) {
  QV_ASSIGN_OR_RETURN(Message m, ParseMessage(query));
  if (m.header.response()) return Error::New("dns: message is a response");
  // The list is copied only for a forward; a zone answer needs to know whether there is one.
  const bool any = hasUpstreams();
  if (!any || zone_->InZone(m.question.name)) return zoneAnswer(m, any);
  std::vector<std::string> upstreams = currentUpstreams();
  if (upstreams.empty()) return zoneAnswer(m, false);  // emptied meanwhile
  if (!TryTake(forwarding_, opts_.forward_slots)) return BuildServFail(query);
  std::optional<Bytes> reply = forwardTo(upstreams, query);
  Give(forwarding_);
  if (!reply) return BuildServFail(query);
  if (reply->size() > ClientUDPLimit(m)) {
    // forwardTo only returns replies that parse.
    auto parsed = ParseMessage(*reply);
    if (!parsed.ok()) return BuildServFail(query);
    return BuildTruncated(*parsed);
  }
  return std::move(*reply);
}

std::optional<Bytes> Server::forwardTo(const std::vector<std::string>& upstreams, ByteView query) {
  auto parsed = ParseMessage(query);
  if (!parsed.ok()) return std::nullopt;
  for (const std::string& upstream : upstreams) {
    if (life_.ctx.Done()) return std::nullopt;
    if (auto reply = forwardOne(upstream, query, *parsed)) return reply;
  }
  return std::nullopt;
}

std::optional<Bytes> Server::forwardOne(const std::string& upstream, ByteView query,
                                        const Message& parsed) {
  auto ctx = WithTimeout(life_.ctx, opts_.upstream_timeout);
  auto conn = net::DialUDP(ctx.ctx, upstream);
  if (!conn.ok()) return std::nullopt;
  std::optional<Bytes> out;
  if ((*conn)->Write(ctx.ctx, query).ok()) {
    Bytes buf(kMaxMessage);
    // Until the deadline: a datagram that is not the answer (another ID or question, or
    // nothing that parses) is skipped, so a stray or forged one cannot take its place.
    for (;;) {
      auto n = (*conn)->Read(ctx.ctx, buf);
      if (!n.ok()) break;
      ByteView reply(buf.data(), *n);
      auto m = ParseMessage(reply);
      if (m.ok() && Answers(*m, parsed)) {
        out = Bytes(reply.begin(), reply.end());
        break;
      }
    }
  }
  (void)(*conn)->Close();
  ctx.cancel();
  return out;
}

}  // namespace qv::dns
