#include "platform/wireguard/uapi_server.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>

namespace qv::wireguard {
namespace {

// "get=1" and "set=1" and the empty line after a get are short; a longer line is no request.
constexpr size_t kMaxOperationLine = 64;
// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 64 * 1024;

const Error& TooLong() {
  // Never destroyed: a thread may still return it while the process exits.
  static const Error& e = *new Error(Error::New("request too long"));
  return e;
}

std::string Answer(int err) { return StrCat("errno=", err == 0 ? 0 : -err, "\n\n"); }

// Lines and line blocks from a stream, read in chunks. A view it returns stays valid until
// the next call.
class RequestReader {
 public:
  explicit RequestReader(net::Conn& conn) : conn_(conn) {}

  // The next line without its line feed. TooLong() when more than max bytes come without one.
  Result<std::string_view> Line(const Context& ctx, size_t max) {
    for (;;) {
      size_t nl = buf_.find('\n', start_ + scanned_);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + start_, nl - start_);
        start_ = nl + 1;
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size() - start_;
      if (scanned_ > max) return TooLong();
      QV_RETURN_IF_ERROR(Fill(ctx));
    }
  }

  // The lines up to the first empty one, each with its line feed (the empty one left out).
  // TooLong() when they come to more than max bytes.
  Result<std::string_view> Block(const Context& ctx, size_t max) {
    for (;;) {
      if (start_ < buf_.size() && buf_[start_] == '\n') {
        ++start_;
        scanned_ = 0;
        return std::string_view();
      }
      // The block ends at the first "\n\n"; a search resumes one byte early so a pair split
      // across reads is found.
      size_t from = start_ + (scanned_ > 0 ? scanned_ - 1 : 0);
      size_t end = buf_.find("\n\n", from);
      if (end != std::string::npos && end + 1 - start_ <= max) {
        std::string_view block(buf_.data() + start_, end + 1 - start_);
        start_ = end + 2;
        scanned_ = 0;
        return block;
      }
      scanned_ = buf_.size() - start_;
      if (scanned_ > max) return TooLong();
      QV_RETURN_IF_ERROR(Fill(ctx));
    }
  }

 private:
  Error Fill(const Context& ctx) {
    // Drop what was consumed once it is most of the buffer, so a long block is moved at most
    // a few times.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto n =
        conn_.Read(ctx, MutableByteView(reinterpret_cast<uint8_t*>(buf_.data()) + old, kReadChunk));
    buf_.resize(old + (n.ok() ? *n : 0));
    return n.ok() ? Error() : n.error();
  }

  net::Conn& conn_;
  std::string buf_;
  size_t start_ = 0;    // where the unread bytes begin
  size_t scanned_ = 0;  // bytes from start_ already searched without a result
};

}  // namespace

int UapiErrno(const Error& err) {
  if (err.ok()) return 0;
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e.kind() == ErrorKind::kErrno && e.errno_value() > 0) return e.errno_value();
  }
  if (err.IsClosed()) return ENODEV;
  return EINVAL;
}

std::unique_ptr<UapiServer> UapiServer::Start(std::unique_ptr<net::Listener> listener,
                                              UapiHandler handler, UapiServerOptions options) {
  std::unique_ptr<UapiServer> s(
      new UapiServer(std::move(listener), std::move(handler), std::move(options)));
  s->accept_thread_ = std::thread([p = s.get()] {
    pthread_setname_np(pthread_self(), "wg-uapi");
    p->AcceptLoop();
  });
  return s;
}

UapiServer::UapiServer(std::unique_ptr<net::Listener> listener, UapiHandler handler,
                       UapiServerOptions options)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      root_(WithCancel(Background(options_.clock ? *options_.clock : RealClock()))) {}

UapiServer::~UapiServer() { Close(); }

void UapiServer::Log(const std::string& msg) const {
  if (options_.log) options_.log(msg);
}

void UapiServer::Close() {
  {
    qv::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  slot_cv_.notify_all();
  root_.cancel();
  (void)listener_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Client> clients;
  {
    qv::MutexLock lock(mu_);
    for (auto& c : clients_) (void)c.conn->Close();
    clients.swap(clients_);
  }
  for (auto& c : clients) c.thread.join();
}

void UapiServer::ReapLocked() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // The thread has left mu_ for good once done is set, so this join is short.
    it->thread.join();
    it = clients_.erase(it);
  }
}

void UapiServer::AcceptLoop() {
  const Context& ctx = root_.ctx;
  for (;;) {
    {
      qv::UniqueLock lock(mu_);
      slot_cv_.wait(lock, [&]() QV_REQUIRES(mu_) {
        ReapLocked();
        return closed_ || clients_.size() < options_.max_connections;
      });
      if (closed_) return;
    }
    auto conn = listener_->Accept(ctx);
    if (!conn.ok()) {
      if (ctx.Done() || conn.error().IsClosed()) return;
      // Out of descriptors and the like: wait a moment rather than spin.
      Log(StrCat("wireguard: configuration socket: accept: ", conn.error().message()));
      if (!ctx.clock().Sleep(ctx, std::chrono::milliseconds(100)).ok()) return;
      continue;
    }
    qv::MutexLock lock(mu_);
    if (closed_) return;
    Client& c = clients_.emplace_back();
    c.conn = std::move(*conn);
    // The thread cannot mark itself done before this assignment: that takes mu_.
    c.thread = std::thread([this, &c] {
      pthread_setname_np(pthread_self(), "wg-uapi-conn");
      Serve(*c.conn);
      (void)c.conn->Close();
      {
        qv::MutexLock done(mu_);
        c.done = true;
      }
      slot_cv_.notify_one();
    });
  }
}

void UapiServer::Serve(net::Conn& conn) {
  RequestReader reader(conn);
  for (;;) {
    // One deadline for the whole request, however its bytes trickle in.
    auto req = WithTimeout(root_.ctx, options_.request_timeout);
    std::string answer;
    bool keep = true;
    Error failed;
    auto op = reader.Line(req.ctx, kMaxOperationLine);
    if (!op.ok()) {
      // A client that hangs up between requests is done.
      if (op.error().IsEof() || op.error().IsClosed() || root_.ctx.Done()) return;
      failed = op.error();
    } else if (*op == "get=1") {
      auto end = reader.Line(req.ctx, kMaxOperationLine);
      if (!end.ok()) {
        failed = end.error();
      } else if (!end->empty()) {
        answer = Answer(EINVAL);
        keep = false;  // no telling where the next request starts
      } else {
        auto text = handler_.get();
        if (text.ok()) {
          answer = std::move(*text);
          answer += Answer(0);
        } else {
          Log(StrCat("wireguard: configuration socket: get: ", text.error().message()));
          answer = Answer(EIO);
        }
      }
    } else if (*op == "set=1") {
      auto body = reader.Block(req.ctx, options_.max_set_bytes);
      if (!body.ok()) {
        failed = body.error();
      } else {
        Error err = handler_.set(*body);
        // The reason only: the text holds keys.
        if (!err.ok()) Log(StrCat("wireguard: configuration socket: set: ", err.message()));
        answer = Answer(UapiErrno(err));
      }
    } else {
      answer = Answer(EINVAL);
      keep = false;
    }
    if (!failed.ok()) {
      if (root_.ctx.Done() || failed.IsClosed()) return;
      if (failed.Is(TooLong())) {
        answer = Answer(EMSGSIZE);
      } else if (failed.IsDeadline()) {
        answer = Answer(ETIMEDOUT);
      } else {
        return;  // the stream ended or broke mid-request: nobody to answer
      }
      Log(StrCat("wireguard: configuration socket: ", failed.message()));
      keep = false;
    }
    auto w = WithTimeout(root_.ctx, options_.write_timeout);
    Error err =
        conn.Write(w.ctx, ByteView(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    if (!err.ok() || !keep) return;
  }
}

}  // namespace qv::wireguard
