// An HTTP/1.1 server over our streams: one thread per connection, time-outs, size limits and a
// graceful shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/http/message.h"
#include "platform/net/conn.h"
#include "platform/net/listener.h"
#include "platform/net/unix_socket.h"

namespace qv::http {

// Request bodies larger than this are refused with 413 unless the server says otherwise.
inline constexpr size_t kDefaultMaxBodyBytes = 1 << 20;
// Request lines plus header fields larger than this are refused with 431.
inline constexpr size_t kDefaultMaxHeaderBytes = 64 << 10;
// Connections served at once. At the limit a new connection displaces the one that has waited
// longest for a request; while every connection is busy, new ones wait in the listener's backlog.
inline constexpr size_t kDefaultMaxConnections = 128;

// How a handler answers. Writes are buffered: a response that fits in the buffer when the
// handler returns goes out with Content-Length, a longer one is sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields sent with the header; changes after the header went out have no effect.
  virtual Header& header() = 0;
  // Sets the status (200 unless called); only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes.
  virtual Error Write(std::string_view data) = 0;
  // Sends the header and what is buffered now (a streamed, chunked response).
  virtual Error Flush() = 0;
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// Answers with status and a plain-text body of text and a newline ("404 page not found").
void ReplyError(ResponseWriter& w, std::string_view text, int status);

struct ServerOptions {
  Handler handler{};
  // Time allowed to read a request's header, counted from its first byte.
  Duration read_header_timeout = 10s;
  // Time allowed to read a whole request, header and body; zero: no limit.
  Duration read_timeout{};
  // Time allowed to write a response, counted from the end of the request's header.
  Duration write_timeout{};
  // How long a kept-alive connection may wait for its next request.
  Duration idle_timeout = 120s;
  size_t max_header_bytes = kDefaultMaxHeaderBytes;
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  size_t max_connections = kDefaultMaxConnections;
  // Fields added to the answers the server writes itself, without the handler (400, 408, 413,
  // 431, 500, 501): whatever a handler adds to all of its own answers belongs here too. Framing
  // fields (Connection, Content-Length, Content-Type, Transfer-Encoding) are the server's.
  Header canned_header{};
  // Finds the credentials of a connection's peer; unset: those of a unix-socket peer.
  std::function<std::optional<net::PeerCred>(const net::Conn&)> peer_cred{};
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Force-closes whatever is still open, waits for Serve calls to return and joins every
  // connection thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from l until Shutdown or Close (then returns Error::Closed()) or until
  // Accept fails for another reason. The listener is closed on return. Several listeners may be
  // served at once from different threads.
  Error Serve(net::Listener& l);

  // Serves one already accepted connection on its own thread. Counted among the open
  // connections, but never waits for a free slot and never displaces another connection.
  Error ServeConn(std::unique_ptr<net::Conn> c);

  // Stops accepting, closes idle connections, lets requests in progress finish, and returns
  // once every connection is closed. When ctx ends first, closes the rest at once and returns
  // ctx's error.
  Error Shutdown(const Context& ctx);
  // Closes every listener and connection at once.
  void Close();

  // Connections open now (for tests and status).
  size_t ActiveConnections() const;
  // Of those, the ones waiting for a request: a connection counts once its thread is back from
  // its last answer, a moment after the client has read it.
  size_t IdleConnections() const;

 private:
  struct ConnState;
  void RunConn(std::shared_ptr<ConnState> cs);
  void ServeRequests(ConnState& cs);
  bool StartConn(std::unique_ptr<net::Conn> c, bool make_room);
  void JoinFinishedLocked(std::vector<std::thread>& out) QV_REQUIRES(mu_);
  size_t CountedLocked() const QV_REQUIRES(mu_) { return conns_.size() - evicted_; }
  bool RoomLocked() const QV_REQUIRES(mu_);
  bool EvictLongestIdleLocked() QV_REQUIRES(mu_);

  ServerOptions opt_;
  Context accept_ctx_;  // ends at Shutdown or Close, waking Accept
  CancelFunc cancel_accept_;

  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  bool shutting_down_ QV_GUARDED_BY(mu_) = false;
  int serving_ QV_GUARDED_BY(mu_) = 0;  // Serve calls not yet returned
  std::vector<net::Listener*> listeners_ QV_GUARDED_BY(mu_);
  std::list<std::shared_ptr<ConnState>> conns_ QV_GUARDED_BY(mu_);
  size_t evicted_ QV_GUARDED_BY(mu_) = 0;  // closed to make room, their threads still ending
  uint64_t idle_sequence_ QV_GUARDED_BY(mu_) =
      0;  // orders connections by when they last became idle
  std::vector<std::thread> threads_ QV_GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::http
