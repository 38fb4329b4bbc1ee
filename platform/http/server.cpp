/*
 * Runs an HTTP/1.x server over net connections. Serve accepts from a listener, StartConn admits
 * each connection under the connection limit and starts a thread running RunConn, and
 * ServeRequests loops: it parses a request with Beast, calls the handler through a Writer and
 * finishes the response. All connection bookkeeping (conns_, threads_, finished_, the idle flags,
 * shutting_down_) lives under mu_, and cv_ is signalled whenever room, idleness or the set of
 * connections changes. Shutdown stops accepting, closes idle connections and waits for busy ones
 * until its context ends; Close closes everything at once; the destructor calls Close and joins
 * every thread. A request that cannot be used gets a single canned reply, and its connection ends.
 */
#include "platform/http/server.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <ctime>
#include <exception>

#include "platform/http/wire.h"

namespace qv::http {
namespace {

namespace bhttp = boost::beast::http;

// Body bytes a handler may write before the response is committed to chunked framing.
constexpr size_t kResponseBuffer = 16 << 10;
// Pause after a failed Accept that may clear by itself (descriptor exhaustion).
constexpr Duration kAcceptRetryMin = 5ms;
// The pause doubles after each such failure, up to this ceiling: 5ms, 10ms, 20ms and so on to
// 640ms, then 1s.
constexpr Duration kAcceptRetryMax = 1s;

// 1xx, 204 and 304 responses carry no body, so Write refuses data for them and Head drops their
// Content-Length.
bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string HttpDate(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // gmtime_r converts to UTC, which matches the literal "GMT" suffix.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string ChunkSizeLine(size_t n) {
  char buf[32];
  // Chunk sizes are hexadecimal: 16385 bytes give "4001\r\n".
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<size_t>(len));
}

bool FramingField(std::string_view name) {
  // The canned reply sets these fields itself, so copies of them from the caller are skipped;
  // names compare ignoring case.
  for (std::string_view f : {"Connection", "Content-Length", "Content-Type", "Transfer-Encoding"}) {
    if (EqualFold(name, f)) return true;
  }
  return false;
}

// Writes one complete error reply, with the server's extra fields, on a connection that is about
// to close.
void WriteCannedReply(net::Conn& c, const Context& ctx, const Header& extra, int status) {
  // For 408 the body is "Request Timeout\n", 16 bytes, which is why Content-Length is the text
  // size plus one.
  std::string text(StatusText(status));
  std::string msg = StrCat("HTTP/1.1 ", status, " ", text,
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                           "Content-Length: ",
                           text.size() + 1, "\r\n");
  for (const auto& [name, value] : extra.fields()) {
    // The fields come from the server's owner; one that could break the framing is dropped.
    if (FramingField(name) || detail::BadFieldText(name, true) ||
        detail::BadFieldText(value, false)) {
      continue;
    }
    msg += StrCat(name, ": ", value, "\r\n");
  }
  msg += StrCat("\r\n", text, "\n");
  // A short write deadline limits how long a peer that does not read can hold this closing
  // connection; the result is ignored because the connection ends anyway.
  c.SetWriteDeadline(std::chrono::system_clock::now() + 1s).ok();
  c.Write(ctx, AsBytes(msg)).ok();
}

// Buffers the handler's output and fixes the framing only when it must. If the handler returns
// with at most kResponseBuffer bytes written, Finish sends one message with Content-Length. If the
// buffer overflows or the handler flushes, the head goes out first with chunked encoding
// (HTTP/1.1) or with the body ended by close (HTTP/1.0). After a failed write, err_ sticks and
// every later call returns it.
class Writer final : public ResponseWriter {
 public:
  Writer(net::Conn& c, const Context& ctx, const Request& r, bool keep_alive,
         std::function<bool()> closing)
      : c_(c),
        ctx_(ctx),
        head_(r.method == "HEAD"),
        minor_(r.version_minor),
        keep_alive_(keep_alive),
        closing_(std::move(closing)) {}

  Header& header() override { return h_; }
  void WriteHeader(int status) override {
    // Only the first status counts; a later call, or a call after Write has defaulted the status
    // to 200, is ignored.
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    if (!err_.ok()) return err_;
    if (status_ == 0) status_ = 200;
    if (!BodyAllowed(status_)) {
      return Error::New("http: request method or response status code does not allow body");
    }
    if (head_) {
      // A HEAD handler writing 5 bytes makes Finish send Content-Length: 5 and no body.
      head_len_ += data.size();  // counted for Content-Length, never sent
      return Error();
    }
    buf_.append(data);
    // Going past 16 KiB forces the head out, and each later Flush sends what is buffered.
    if (buf_.size() > kResponseBuffer) return Flush();
    return Error();
  }
  Error Flush() override {
    if (!err_.ok()) return err_;
    std::string out;
    if (!sent_) {
      // Head(false) cannot know the full length, so it picks chunked or close-delimited framing.
      QV_RETURN_IF_ERROR(Head(false, out));
    }
    AppendBody(out);
    return Send(out);
  }

  // Completes the response after the handler returned.
  Error Finish() {
    if (!err_.ok()) return err_;
    std::string out;
    if (!sent_) {
      QV_RETURN_IF_ERROR(Head(true, out));
      AppendBody(out);
    } else {
      AppendBody(out);
      // The zero-size chunk ends a chunked body; a HEAD reply sends no chunks to end.
      if (chunked_ && !head_) out += "0\r\n\r\n";
    }
    // Out is empty, for example, when the head is already out, nothing is buffered and no
    // terminator is due, as with an HTTP/1.0 body ended by close.
    if (out.empty()) return Error();
    return Send(out);
  }

  bool sent() const { return sent_; }
  bool keep_alive() const { return keep_alive_; }

 private:
  Error Head(bool final, std::string& out) {
    if (status_ == 0) status_ = 200;
    bhttp::response<bhttp::empty_body> m;
    m.version(minor_ >= 1 ? 11 : 10);
    m.result(static_cast<unsigned>(status_));
    m.reason(StatusText(status_));
    // A shutdown in progress turns off keep-alive, so the client is told Connection: close.
    if (closing_()) keep_alive_ = false;
    Header h = h_;
    // The handler's Connection and Transfer-Encoding are discarded; the writer decides both below.
    h.Del("Connection");
    h.Del("Transfer-Encoding");
    // A Content-Length set by the handler is kept; then no length is computed and no chunking is
    // applied, and the buffered bytes are sent as they are.
    bool has_length = h.Has("Content-Length");
    if (BodyAllowed(status_) && !has_length) {
      if (final) {
        // A HEAD reply that wrote nothing cannot know the length; say nothing then.
        size_t len = head_ ? head_len_ : buf_.size();
        // A handler writing "hello" and returning gets Content-Length: 5; a GET handler that
        // writes nothing gets Content-Length: 0.
        if (!head_ || len > 0) h.Set("Content-Length", std::to_string(len));
      } else if (minor_ >= 1) {
        h.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else {
        // HTTP/1.0 has no chunked encoding, so closing the connection marks the end of the body.
        keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
    if (!BodyAllowed(status_)) h.Del("Content-Length");
    if (!h.Has("Date")) h.Set("Date", HttpDate(std::chrono::system_clock::now()));
    if (!keep_alive_) {
      h.Set("Connection", "close");
    } else if (minor_ == 0) {
      // HTTP/1.0 closes by default, so keep-alive must be stated explicitly.
      h.Set("Connection", "keep-alive");
    }
    // The error is stored in err_, so Write, Flush and Finish all fail afterwards.
    if (Error e = detail::CopyFields(h, m); !e.ok()) {
      err_ = e;
      return e;
    }
    std::ostringstream os;
    os << m.base();
    out = os.str();
    sent_ = true;
    return Error();
  }

  void AppendBody(std::string& out) {
    if (buf_.empty()) return;
    if (chunked_) {
      out += ChunkSizeLine(buf_.size());
      out += buf_;
      out += "\r\n";
    } else {
      out += buf_;
    }
    buf_.clear();
  }

  Error Send(const std::string& out) {
    // Each send stores its result, so a single failed write makes err_ stick.
    err_ = c_.Write(ctx_, AsBytes(out));
    return err_;
  }

  net::Conn& c_;
  // c_ and ctx_ are references to objects owned by the ServeRequests iteration that creates this
  // Writer.
  const Context& ctx_;
  const bool head_;
  const int minor_;
  bool keep_alive_;
  // Polled when the head is built, to learn whether the server is shutting down.
  std::function<bool()> closing_;
  Header h_;
  int status_ = 0;
  std::string buf_;
  size_t head_len_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  Error err_;
};

// Splits a request target into path and raw query.
bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  // The origin form "/a/b?x=1" gives path "/a/b" and query "x=1"; a target with no '?' gets an
  // empty query.
  if (target.starts_with('/')) {
    auto q = target.find('?');
    path = std::string(target.substr(0, q));
    query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    return true;
  }
  // The asterisk form keeps "*" as its path, which Mux leaves uncleaned.
  if (target == "*") {
    path = "*";
    return true;
  }
  // Absolute-form targets are parsed with Boost.URL, and only their encoded path and query are
  // kept. An empty path becomes "/", and any other target, such as "a/b", fails and gets 400.
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  path = std::string(u->encoded_path());
  if (path.empty()) path = "/";
  query = std::string(u->encoded_query());
  return true;
}

}  // namespace

void ReplyError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier would not match the error text, so it is removed; the handler's other
  // fields stay.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // Once a status is fixed by an earlier WriteHeader or Write, this status is ignored and the text
  // is added to the existing body.
  w.Write(std::string(text) + "\n").ok();
}

// Shared between conns_ and the connection's own thread, so it stays alive while either still
// holds it.
struct Server::ConnState {
  std::unique_ptr<net::Conn> conn;
  // Under Server::mu_ (the analysis cannot name another object's lock here).
  bool idle = false;        // waiting for a request, no byte of it read yet
  // A sequence number, not a time: a smaller value has waited longer, which EvictLongestIdleLocked
  // relies on.
  uint64_t idle_since = 0;  // Server::idle_sequence_ at admission or at its last answer
  bool evicted = false;     // closed to make room for a new connection
};

Server::Server(ServerOptions options) : opt_(std::move(options)) {
  if (!opt_.handler) {
    opt_.handler = [](ResponseWriter& w, const Request&) {
      ReplyError(w, "404 page not found", 404);
    };
  }
  // A limit of zero would admit nothing, so it is raised to one.
  if (opt_.max_connections == 0) opt_.max_connections = 1;
  // Close and Shutdown cancel accept_ctx_ to interrupt a blocked Accept or an accept-retry sleep.
  auto cc = WithCancel(Background());
  accept_ctx_ = std::move(cc.ctx);
  cancel_accept_ = std::move(cc.cancel);
}

Server::~Server() {
  Close();
  std::vector<std::thread> join;
  {
    qv::UniqueLock lock(mu_);
    // Waits until every connection thread has left conns_ and every Serve loop has returned; the
    // threads are then joined outside the lock.
    cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return conns_.empty() && serving_ == 0; });
    join.swap(threads_);
  }
  for (auto& t : join) t.join();
}

size_t Server::ActiveConnections() const {
  qv::MutexLock lock(mu_);
  return conns_.size();
}

size_t Server::IdleConnections() const {
  qv::MutexLock lock(mu_);
  // A connection already evicted but still in conns_ is not counted as idle.
  return static_cast<size_t>(std::count_if(
      conns_.begin(), conns_.end(), [](const auto& cs) { return cs->idle && !cs->evicted; }));
}

// RunConn records finished threads by id; they are moved out here so the caller joins them after
// releasing mu_.
void Server::JoinFinishedLocked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

// At the limit, an idle connection not yet evicted still counts as room, because StartConn can
// evict it.
bool Server::RoomLocked() const {
  if (CountedLocked() < opt_.max_connections) return true;
  return std::any_of(conns_.begin(), conns_.end(),
                     [](const auto& cs) { return cs->idle && !cs->evicted; });
}

bool Server::EvictLongestIdleLocked() {
  ConnState* oldest = nullptr;
  for (const auto& cs : conns_) {
    if (cs->idle && !cs->evicted && (oldest == nullptr || cs->idle_since < oldest->idle_since)) {
      oldest = cs.get();
    }
  }
  if (oldest == nullptr) return false;
  // Its thread sees the close, ends and leaves conns_; from now on it no longer takes a slot.
  oldest->evicted = true;
  oldest->idle = false;
  ++evicted_;
  // Closing it under mu_ wakes its thread from its blocking read; that thread then sees evicted
  // and returns.
  oldest->conn->Close().ok();
  return true;
}

bool Server::StartConn(std::unique_ptr<net::Conn> c, bool make_room) {
  // Finished connection threads taken out of threads_ here are joined on every path.
  std::vector<std::thread> done;
  bool started = false;
  {
    qv::UniqueLock lock(mu_);
    JoinFinishedLocked(done);
    // Idle connections must not lock out new ones: at the limit the one that has waited longest
    // for a request makes room; while every connection is busy the new one waits for a slot.
    while (make_room && !shutting_down_ && CountedLocked() >= opt_.max_connections &&
           !EvictLongestIdleLocked()) {
      // Woken when a connection goes idle or ends, or on shutdown.
      cv_.wait(lock);
    }
    if (!shutting_down_) {
      auto cs = std::make_shared<ConnState>();
      cs->conn = std::move(c);
      // Idle from the start: it may send nothing at all.
      cs->idle = true;
      // Pre-increment starts the stamps at 1 and keeps each one unique.
      cs->idle_since = ++idle_sequence_;
      conns_.push_back(cs);
      // The thread holds cs by shared_ptr, and RunConn removes it from conns_ when it ends.
      threads_.emplace_back([this, cs] { RunConn(cs); });
      started = true;
    }
  }
  // c still owns the connection only when it was not moved into a ConnState.
  if (!started) c->Close().ok();
  // Joined outside the lock, after the new connection is in place.
  for (auto& t : done) t.join();
  return started;
}

Error Server::ServeConn(std::unique_ptr<net::Conn> c) {
  // For a connection accepted elsewhere; it never evicts, and after shutdown it fails with Closed.
  if (!StartConn(std::move(c), false)) return Error::Closed();
  return Error();
}

Error Server::Serve(net::Listener& l) {
  {
    qv::MutexLock lock(mu_);
    if (shutting_down_) {
      l.Close().ok();
      return Error::Closed();
    }
    listeners_.push_back(&l);
    ++serving_;
  }
  Error result;
  Duration retry = kAcceptRetryMin;
  while (true) {
    {
      qv::UniqueLock lock(mu_);
      // While no slot is free and nothing is idle, Serve stops accepting, so new connections wait
      // unaccepted.
      cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return shutting_down_ || RoomLocked(); });
      if (shutting_down_) {
        result = Error::Closed();
        break;
      }
    }
    auto c = l.Accept(accept_ctx_);
    if (!c.ok()) {
      const Error& e = c.error();
      bool stopping;
      {
        qv::MutexLock lock(mu_);
        stopping = shutting_down_;
      }
      // Close and Shutdown close the listener and cancel accept_ctx_, which shows up as Closed or
      // Canceled; either ends Serve with Closed.
      if (stopping || e.IsClosed() || e.IsCanceled()) {
        result = Error::Closed();
        break;
      }
      // These errors are treated as conditions that may pass, so Serve sleeps and retries rather
      // than returning.
      if (e.IsErrno(EMFILE) || e.IsErrno(ENFILE) || e.IsErrno(ECONNABORTED) || e.IsErrno(ENOBUFS) ||
          e.IsErrno(ENOMEM)) {
        // The sleep ends early when accept_ctx_ is cancelled, and that ends Serve.
        if (!RealClock().Sleep(accept_ctx_, retry).ok()) {
          result = Error::Closed();
          break;
        }
        retry = std::min(retry * 2, kAcceptRetryMax);
        continue;
      }
      result = Wrap(e, "http: accept");
      break;
    }
    // A successful Accept resets the backoff.
    retry = kAcceptRetryMin;
    // StartConn returns false only when shutdown has begun, and the next wait sees that.
    StartConn(std::move(c).value(), true);
  }
  l.Close().ok();
  {
    qv::MutexLock lock(mu_);
    std::erase(listeners_, &l);
    --serving_;
    cv_.notify_all();  // under the lock: the destructor may be waiting for this
  }
  return result;
}

void Server::RunConn(std::shared_ptr<ConnState> cs) {
  ServeRequests(*cs);
  cs->conn->Close().ok();
  {
    qv::MutexLock lock(mu_);
    // Only a connection counted in evicted_ gives its count back.
    if (cs->evicted) --evicted_;
    conns_.remove(cs);
    // Recorded so a later StartConn, Shutdown or the destructor can join this thread, since it
    // cannot join itself.
    finished_.push_back(std::this_thread::get_id());
  }
  // Wakes Serve waiting for room, StartConn waiting for a slot, and Shutdown or the destructor
  // waiting for conns_ to empty.
  cv_.notify_all();
}

void Server::ServeRequests(ConnState& cs) {
  net::Conn& c = *cs.conn;
  // Closing the connection is what stops a request early; its own context never ends.
  Context ctx = Background();
  detail::InBuffer in;
  std::string remote = c.RemoteAddr();
  std::optional<net::PeerCred> cred;
  if (opt_.peer_cred) {
    // A peer_cred option replaces the built-in lookup; a failed lookup leaves cred empty.
    cred = opt_.peer_cred(c);
  } else if (auto pc = net::PeerCredentials(c); pc.ok()) {
    cred = *pc;
  }
  auto now = [] { return std::chrono::system_clock::now(); };
  auto closing = [this] {
    qv::MutexLock lock(mu_);
    return shutting_down_;
  };
  auto canned = [&](int status) { WriteCannedReply(c, ctx, opt_.canned_header, status); };
  bool first = true;

  while (true) {
    {
      qv::MutexLock lock(mu_);
      // The first request is still read during shutdown; after that, the loop stops before waiting
      // for another.
      if (shutting_down_ && !first) return;
      if (cs.evicted) return;
      // A connection is idle only while no bytes of its next request are buffered; pipelined bytes
      // in `in` keep it busy.
      cs.idle = in.empty();
      if (cs.idle) cv_.notify_all();  // an accept waiting for room may displace this one now
    }
    // With idle_timeout 60s and read_header_timeout 10s, a kept-alive client may wait 60s before
    // its next request, but the first request, or one already partly buffered, gets only 10s.
    Duration wait = (first || !in.empty() || opt_.idle_timeout <= Duration::zero())
                        ? opt_.read_header_timeout
                        : opt_.idle_timeout;
    c.SetReadDeadline(wait > Duration::zero() ? now() + wait : net::kNoDeadline).ok();
    first = false;

    bhttp::request_parser<bhttp::buffer_body> p;
    // Beast takes a 32-bit limit, so a larger option is capped at the uint32 maximum.
    p.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opt_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    p.body_limit(opt_.max_body_bytes);
    Time started = now();
    // The first byte ends idleness, so the connection can no longer be evicted, and restarts the
    // header deadline from that byte.
    auto on_first_byte = [&] {
      {
        qv::MutexLock lock(mu_);
        cs.idle = false;
      }
      started = now();
      if (opt_.read_header_timeout > Duration::zero()) {
        c.SetReadDeadline(started + opt_.read_header_timeout).ok();
      }
    };
    detail::ParseError pe = detail::ReadHead(c, ctx, in, p, opt_.max_header_bytes, on_first_byte);
    if (!pe.err.ok()) {
      switch (pe.failure) {
        case detail::ParseFailure::kHeaderTooLarge:
          canned(431);
          break;
        case detail::ParseFailure::kBodyTooLarge:
          canned(413);
          break;
        case detail::ParseFailure::kMalformed:
          canned(400);
          break;
        default:
          // A timeout or close before any byte arrives ends the connection silently; a timeout
          // partway through the head gets 408.
          if (pe.got_bytes && pe.err.IsDeadline()) canned(408);
      }
      return;
    }

    const auto& m = p.get();
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    // Beast encodes the version as major*10+minor: HTTP/1.1 is 11, giving minor 1, and 20 fails
    // the major check with 400.
    req.version_minor = m.version() % 10;
    if (m.version() / 10 != 1 || !SplitTarget(req.target, req.path, req.query)) {
      canned(400);
      return;
    }
    // The connection ends with the refusal: the bytes after a header we cannot frame are
    // never read as a request.
    if (detail::FramingFault f = detail::CheckFraming(m); f.status != 0) {
      canned(f.status);
      return;
    }
    detail::CopyFieldsBack(m, req.header);
    req.host = req.header.Get("Host");
    size_t hosts = req.header.Values("Host").size();
    // Two Host fields always get 400; HTTP/1.1 also requires one, while HTTP/1.0 may leave it out.
    if (hosts > 1 || (req.version_minor >= 1 && hosts == 0)) {
      canned(400);
      return;
    }
    req.remote_addr = remote;
    req.peer_cred = cred;

    // read_timeout counts from the request's first byte, so it covers the head and the body
    // together.
    if (opt_.read_timeout > Duration::zero()) {
      c.SetReadDeadline(started + opt_.read_timeout).ok();
    } else {
      c.SetReadDeadline(net::kNoDeadline).ok();
    }
    c.SetWriteDeadline(opt_.write_timeout > Duration::zero() ? now() + opt_.write_timeout
                                                             : net::kNoDeadline)
        .ok();

    if (!p.is_done()) {
      // Sent only while a body is still unread; a failed write ends the connection.
      if (req.version_minor >= 1 && EqualFold(req.header.Get("Expect"), "100-continue")) {
        if (!c.Write(ctx, AsBytes("HTTP/1.1 100 Continue\r\n\r\n")).ok()) return;
      }
      // The whole body is gathered into req.body before the handler runs.
      pe = detail::ReadBody(c, ctx, in, p, opt_.max_header_bytes, [&](std::string_view piece) {
        req.body.append(piece);
        return Error();
      });
      if (!pe.err.ok()) {
        if (pe.failure == detail::ParseFailure::kBodyTooLarge) {
          canned(413);
        } else if (pe.failure == detail::ParseFailure::kHeaderTooLarge) {
          canned(431);
        } else if (pe.failure == detail::ParseFailure::kMalformed) {
          canned(400);
        } else if (pe.err.IsDeadline()) {
          // Other read failures, such as the peer closing partway through the body, end the
          // connection without a reply.
          canned(408);
        }
        return;
      }
    }
    // No read deadline applies while the handler runs.
    c.SetReadDeadline(net::kNoDeadline).ok();

    // p.keep_alive() reflects the request's version and Connection header; the Writer may still
    // turn keep-alive off.
    Writer w(c, ctx, req, p.keep_alive(), closing);
    try {
      opt_.handler(w, req);
    } catch (const std::exception&) {
      // Once the head is out, the status cannot change, so the connection just closes and the
      // client sees a cut-off response.
      if (!w.sent()) canned(500);
      return;
    }
    {
      // Idle from the end of this answer: stamped before the client can see it, so whatever the
      // client does next comes later in the order.
      qv::MutexLock lock(mu_);
      cs.idle_since = ++idle_sequence_;
    }
    // A failed final write ends the connection.
    if (!w.Finish().ok()) return;
    if (!w.keep_alive()) return;
  }
}

Error Server::Shutdown(const Context& ctx) {
  // ctx.Done() is checked only when cv_ is signalled, so this wakes the wait below when ctx ends.
  auto reg = ctx.AfterFunc([this] {
    qv::MutexLock lock(mu_);
    cv_.notify_all();
  });
  {
    qv::MutexLock lock(mu_);
    shutting_down_ = true;
    for (auto* l : listeners_) l->Close().ok();
    for (auto& cs : conns_) {
      // Only idle connections are closed here; a busy one finishes its current request, answers
      // with Connection: close and stops before reading another.
      if (cs->idle) cs->conn->Close().ok();
    }
  }
  cancel_accept_();
  cv_.notify_all();
  Error result;
  {
    qv::UniqueLock lock(mu_);
    cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return conns_.empty() || ctx.Done(); });
    // When ctx ends first, its error is returned, and Close then forces the remaining connections
    // shut.
    if (!conns_.empty()) result = ctx.Err();
  }
  reg.Stop();
  if (!result.ok()) Close();
  std::vector<std::thread> join;
  {
    qv::UniqueLock lock(mu_);
    // After that Close, the reads and writes of busy connections fail, so their threads end and
    // conns_ empties.
    cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return conns_.empty(); });
    join.swap(threads_);
    // Every thread is joined below, so the recorded finished ids are no longer needed.
    finished_.clear();
  }
  for (auto& t : join) t.join();
  return result;
}

void Server::Close() {
  {
    qv::MutexLock lock(mu_);
    shutting_down_ = true;
    for (auto* l : listeners_) l->Close().ok();
    // Unlike Shutdown, this also closes busy connections, interrupting whatever their handlers are
    // writing.
    for (auto& cs : conns_) cs->conn->Close().ok();
  }
  cancel_accept_();
  cv_.notify_all();
}

}  // namespace qv::http
