// The cross-platform configuration socket: "get=1" and "set=1" requests on a stream socket,
// each answered with the text asked for and an "errno=N" line, N being 0 or a negated errno.
// Every connection is served on a thread of its own, so one slow client cannot hold up another.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/net/listener.h"

namespace qv::wireguard {

// The most a set request may carry: about 200,000 peers of text.
inline constexpr size_t kUapiMaxSetBytes = size_t{64} << 20;
// From its first byte (or the end of the one before) to its closing empty line, one request may
// take this long; a client that stalls or trickles is answered with ETIMEDOUT and dropped.
inline constexpr Duration kUapiRequestTimeout = std::chrono::seconds(5);
// Writing one answer may take this long, so a client that does not read cannot hold a thread;
// room for the get of some 200,000 peers (60 MiB, some 6 s with its making).
inline constexpr Duration kUapiWriteTimeout = std::chrono::seconds(10);
// Connections served at once; more wait in the listen queue until one ends, which the deadlines
// above bound.
inline constexpr size_t kUapiMaxConnections = 32;

// What the socket serves. Both may run for several connections at once.
struct UapiHandler {
  std::function<Result<std::string>()> get;
  std::function<Error(std::string_view text)> set;
};

struct UapiServerOptions {
  Clock* clock = nullptr;  // measures the deadlines; the real clock when unset
  Duration request_timeout = kUapiRequestTimeout;
  Duration write_timeout = kUapiWriteTimeout;
  size_t max_set_bytes = kUapiMaxSetBytes;
  size_t max_connections = kUapiMaxConnections;
  // Receives why a request failed; never configuration text, which holds keys.
  std::function<void(const std::string&)> log;
};

// The errno (positive) that a failed set or get is answered with, negated: the one of the
// system call the failure came from (EADDRINUSE for a listen port held elsewhere), ENODEV for a
// closed device, otherwise EINVAL (a text that was refused).
int UapiErrno(const Error& err);

class UapiServer {
 public:
  // Serves connections from listener until Close.
  static std::unique_ptr<UapiServer> Start(std::unique_ptr<net::Listener> listener,
                                           UapiHandler handler, UapiServerOptions options = {});
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  // Stops listening, drops every connection mid-request and waits for their threads; returns
  // without waiting for any deadline.
  void Close();

 private:
  struct Client {
    std::unique_ptr<net::Conn> conn;
    std::thread thread;
    bool done = false;  // guarded by the server's mu_
  };

  UapiServer(std::unique_ptr<net::Listener> listener, UapiHandler handler,
             UapiServerOptions options);
  void AcceptLoop();
  void Serve(net::Conn& conn);
  // Joins the threads of connections that ended (mu_ held; the joins do not take it).
  void ReapLocked() QV_REQUIRES(mu_);
  void Log(const std::string& msg) const;

  std::unique_ptr<net::Listener> listener_;
  UapiHandler handler_;
  UapiServerOptions options_;
  CancelContext root_;  // ends at Close: wakes the accept and every read and write
  std::thread accept_thread_;

  qv::Mutex mu_;
  qv::CondVar slot_cv_;  // a connection ended, or Close
  bool closed_ QV_GUARDED_BY(mu_) = false;
  std::list<Client> clients_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::wireguard
