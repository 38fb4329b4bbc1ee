// The mesh name server: a small UDP DNS server that answers A and AAAA questions for the zone
// itself and forwards every other question to upstream resolvers.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dns/message.h"
#include "internal/dns/task_pool.h"
#include "internal/dns/zone.h"
#include "platform/base/bytes.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"
#include "platform/net/udp.h"

namespace qv::dns {

// Queries answered at once; one more is dropped unanswered.
inline constexpr size_t kServeSlots = 256;
// Queries forwarded at once; one more is answered SERVFAIL.
inline constexpr size_t kForwardSlots = 64;
// How long one upstream has to answer a forwarded query.
inline constexpr Duration kUpstreamTimeout = 3s;

struct ServerOptions {
  size_t serve_slots = kServeSlots;
  size_t forward_slots = kForwardSlots;
  Duration upstream_timeout = kUpstreamTimeout;
  // Measures upstream_timeout; null is the real clock.
  Clock* clock = nullptr;
};

class Server {
 public:
  // Closes the socket, cancels forwards in flight and waits for every query task. Serve must
  // have returned (it does once the socket is closed).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers queries until the socket fails or is closed and returns that error, or the
  // context's error once it ends (which also closes the socket). Each query takes a serve slot
  // while it is answered, and is dropped when every slot is taken. Zone answers, which never
  // wait, are sent from the receiving thread; forwarded queries run on tasks of their own.
  Error Serve(const Context& ctx);

  // Replaces the upstreams ("host:port", in order of preference) with a copy of list.
  void SetUpstreams(std::vector<std::string> list);
  std::vector<std::string> currentUpstreams() const;

  net::AddrPort LocalAddr() const { return conn_->LocalAddr(); }
  // Closes the socket (Serve returns) and cancels forwards in flight; returns the close error.
  Error Close();

  // The reply to one query, or an error when it gets none: a datagram that does not parse
  // (among them one without exactly one question: dropped like any other malformed datagram,
  // so junk never makes the server send), and any response (QR set), so two servers never
  // answer each other's answers.
  Result<Bytes> respond(ByteView query);
  // The first reply to query from the upstreams, tried in order, each for upstream_timeout:
  // the first datagram that answers the query (same ID and question); others are skipped.
  std::optional<Bytes> forwardTo(const std::vector<std::string>& upstreams, ByteView query);

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<Zone>, std::string_view,
                                                   std::vector<std::string>, ServerOptions);
  Server(std::shared_ptr<Zone> zone, std::unique_ptr<net::UDPConn> conn,
         std::vector<std::string> upstreams, ServerOptions opts);

  bool hasUpstreams() const;
  // The answer from the zone to a parsed query.
  Bytes zoneAnswer(const Message& m, bool recursion_available) const;
  std::optional<Bytes> forwardOne(const std::string& upstream, ByteView query,
                                  const Message& parsed);

  const std::shared_ptr<Zone> zone_;
  const std::unique_ptr<net::UDPConn> conn_;
  const ServerOptions opts_;
  // Ends with Close: cancels forwards and wakes sends in flight.
  const CancelContext life_;

  // Slots taken without waiting (counting semaphores).
  std::atomic<size_t> serving_{0};
  std::atomic<size_t> forwarding_{0};

  mutable qv::SharedMutex mu_;
  std::vector<std::string> upstreams_ QV_GUARDED_BY(mu_);

  // Last member: destroyed first, so every task has finished before the rest goes.
  TaskPool pool_;
};

// Resolves addr ("host:port") for UDP and binds a socket on it; resolve and bind errors come
// back unchanged.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<Zone> zone, std::string_view addr,
                                          std::vector<std::string> upstreams,
                                          ServerOptions opts = {});

}  // namespace qv::dns
