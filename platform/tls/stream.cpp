// The TLS connection over another stream: OpenSSL works on two memory BIOs, and this file
// moves ciphertext between them and the underlying Conn.
//
// Locks, always taken in this order:
//   read_mu_  one Read (or the handshake) at a time; the only path that reads raw_.
//   write_mu_ one Write at a time, so a Write's records are not interleaved with another's.
//   send_mu_  held from draining the outgoing BIO until those bytes are written to raw_, so
//             records reach the wire in the order OpenSSL produced them (a reader only ever
//             tries it, so it never waits behind a writer blocked on a full socket).
//   mu_       guards ssl_ and the BIOs; held only around OpenSSL calls, never while blocking.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "platform/base/mutex.h"
#include "platform/tls/internal.h"
#include "platform/tls/provider.h"

namespace qv::tls::detail {
namespace {

// Ciphertext read from the underlying stream at a time.
constexpr size_t kReadChunk = 16 * 1024 + 512;
// Plaintext handed to one SSL_write before its records are sent, bounding the memory BIO.
constexpr size_t kWriteChunk = 64 * 1024;
// How long Close waits to send close_notify to a peer that does not read.
constexpr Duration kCloseNotifyTimeout = 200ms;

// The group's name as TLS registries spell it ("X25519", "P-256", "X25519MLKEM768").
std::string GroupName(SSL* ssl) {
  int nid = SSL_get_negotiated_group(ssl);
  if (nid == 0) return "";
  const char* name = SSL_group_to_name(ssl, nid);
  if (name == nullptr) return StrCat("group ", nid & 0xffff);
  static constexpr std::pair<std::string_view, std::string_view> kIanaNames[] = {
      {"x25519", "X25519"},   {"x448", "X448"},       {"secp256r1", "P-256"},
      {"secp384r1", "P-384"}, {"secp521r1", "P-521"},
  };
  for (const auto& [ossl, iana] : kIanaNames) {
    if (ossl == name) return std::string(iana);
  }
  return name;
}

class Stream final : public TlsConn {
 public:
  Stream(std::unique_ptr<net::Conn> raw, OsslPtr<SSL> ssl, BIO* in, BIO* out)
      : raw_(std::move(raw)), ssl_(std::move(ssl)), in_(in), out_(out) {
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_info_callback(ssl_.get(), &Stream::InfoCallback);
  }

  ~Stream() override { (void)raw_->Close(); }

  // Runs the handshake; on failure the underlying stream is closed.
  Error Handshake(const Context& ctx, const DescribeFailure& describe) {
    qv::MutexLock read_lock(read_mu_);
    qv::MutexLock write_lock(write_mu_);
    for (;;) {
      int rc, err;
      HandshakeFailure failure;
      {
        qv::MutexLock lock(mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_.get());
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (rc != 1 && err != SSL_ERROR_WANT_READ) {
          failure.verify_result = SSL_get_verify_result(ssl_.get());
          failure.received_alert = received_alert_;
          failure.reason = DrainOpenSslErrors();
        }
        failure.key_exchange = TakeKeyExchangeError();
      }
      Error sent = Flush(ctx);
      if (rc == 1) {
        if (!sent.ok()) return Fail(describe, IoFailure(sent));
        FillState();
        return Error();
      }
      if (err != SSL_ERROR_WANT_READ) return Fail(describe, failure);
      if (!sent.ok()) return Fail(describe, IoFailure(sent));
      if (Error got = Fill(ctx); !got.ok()) return Fail(describe, IoFailure(got));
    }
  }

  Result<size_t> Read(const Context& ctx, MutableByteView buf) override {
    if (closed_) return Error::Closed();
    qv::MutexLock read_lock(read_mu_);
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (closed_) return Error::Closed();
      int rc, err;
      size_t n = 0;
      bool produced_out;
      std::string reason;
      {
        qv::MutexLock lock(mu_);
        ERR_clear_error();
        const size_t pending_before = BIO_ctrl_pending(out_);
        rc = SSL_read_ex(ssl_.get(), buf.data(), std::min<size_t>(buf.size(), INT_MAX), &n);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
          reason = AlertOr(received_alert_, DrainOpenSslErrors());
        }
        produced_out = BIO_ctrl_pending(out_) > pending_before;
      }
      // Reading can produce records of its own (alerts; OpenSSL answers a KeyUpdate with the
      // next write). They are sent here only when no writer is sending, whose loop picks them
      // up otherwise: a reader blocked on a full socket while the writer waits would stall
      // both directions, and the peer's reader as well if it does the same.
      if (produced_out) {
        Error sent = FlushFromReader(ctx);
        if (!sent.ok() && rc == 1) return sent;
      }
      if (rc == 1) return n;
      switch (err) {
        case SSL_ERROR_WANT_READ:
          if (Error got = Fill(ctx); !got.ok()) {
            if (closed_) return Error::Closed();
            if (got.IsEof()) {
              return Wrap(Error::Eof(), "tls: connection ended without close_notify");
            }
            return got;
          }
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return Error::Eof();
        default:
          if (closed_) return Error::Closed();
          return Error::New(StrCat("tls: read: ", reason));
      }
    }
  }

  Error Write(const Context& ctx, ByteView data) override {
    if (closed_) return Error::Closed();
    qv::MutexLock write_lock(write_mu_);
    while (!data.empty()) {
      if (closed_) return Error::Closed();
      size_t chunk = std::min(data.size(), kWriteChunk);
      {
        qv::MutexLock lock(mu_);
        ERR_clear_error();
        size_t written = 0;
        if (SSL_write_ex(ssl_.get(), data.data(), chunk, &written) != 1 || written != chunk) {
          return Error::New(StrCat("tls: write: ", AlertOr(received_alert_, DrainOpenSslErrors())));
        }
      }
      if (Error sent = Flush(ctx); !sent.ok()) return closed_ ? Error::Closed() : sent;
      data = data.subspan(chunk);
    }
    return Error();
  }

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    // Say goodbye unless a writer is blocked on the stream; never wait for one.
    qv::UniqueLock send_lock(send_mu_, std::try_to_lock);
    if (send_lock.owns_lock()) {
      Bytes bytes;
      {
        qv::MutexLock lock(mu_);
        if (SSL_is_init_finished(ssl_.get())) {
          ERR_clear_error();
          (void)SSL_shutdown(ssl_.get());
          ERR_clear_error();
        }
        bytes = DrainOut();
      }
      if (!bytes.empty()) {
        auto [ctx, cancel] = WithTimeout(Background(), kCloseNotifyTimeout);
        (void)raw_->Write(ctx, bytes);
        cancel();
      }
    }
    return raw_->Close();
  }

  Error UpdateKeys() override {
    if (closed_) return Error::Closed();
    qv::MutexLock write_lock(write_mu_);
    {
      qv::MutexLock lock(mu_);
      ERR_clear_error();
      // The message is queued by SSL_key_update and written by the handshake call.
      if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) != 1 ||
          SSL_do_handshake(ssl_.get()) != 1) {
        return Error::New(StrCat("tls: key update: ", DrainOpenSslErrors()));
      }
    }
    return Flush(Background());
  }

  // Sends close_notify; the peer's data can still be read.
  Error CloseWrite() override {
    if (closed_) return Error::Closed();
    qv::MutexLock write_lock(write_mu_);
    {
      qv::MutexLock lock(mu_);
      ERR_clear_error();
      if (SSL_shutdown(ssl_.get()) < 0) {
        return Error::New(StrCat("tls: close write: ", DrainOpenSslErrors()));
      }
    }
    return Flush(Background());
  }

  Error SetReadDeadline(Time t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return raw_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  const ConnectionState& State() const override { return state_; }
  void set_ech_error(Error err) { state_.ech_error = std::move(err); }

 private:
  static void InfoCallback(const SSL* ssl, int where, int value) {
    // Runs inside OpenSSL calls, so under mu_.
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT) return;  // not alerts we send
    auto* self = static_cast<Stream*>(SSL_get_app_data(ssl));
    if (self == nullptr) return;
    self->mu_.AssertHeld();
    if ((value >> 8) == SSL3_AL_FATAL) self->received_alert_ = value & 0xff;
  }

  // "remote error: <alert>" when the peer sent a fatal alert, else OpenSSL's reason.
  static std::string AlertOr(int alert, const std::string& reason) {
    if (alert >= 0) return StrCat("remote error: ", SSL_alert_desc_string_long(alert));
    return reason.empty() ? "internal error" : reason;
  }

  HandshakeFailure IoFailure(Error err) {
    HandshakeFailure f;
    f.io_error = std::move(err);
    return f;
  }

  Error Fail(const DescribeFailure& describe, const HandshakeFailure& failure) {
    Error err = closed_ ? Error::Closed() : describe(failure);
    (void)raw_->Close();
    return err;
  }

  Bytes DrainOut() QV_REQUIRES(mu_) {
    Bytes bytes(BIO_ctrl_pending(out_));
    if (!bytes.empty()) {
      int n = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
      bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return bytes;
  }

  // Sends the pending records; the caller holds send_mu_.
  Error SendPendingLocked(const Context& ctx) {
    for (;;) {
      Bytes bytes;
      {
        qv::MutexLock lock(mu_);
        bytes = DrainOut();
      }
      if (bytes.empty()) return Error();
      QV_RETURN_IF_ERROR(raw_->Write(ctx, bytes));
    }
  }

  // Sends whatever OpenSSL has produced, in order, waiting for a sender in another thread.
  Error Flush(const Context& ctx) {
    for (;;) {
      {
        qv::MutexLock send_lock(send_mu_);
        QV_RETURN_IF_ERROR(SendPendingLocked(ctx));
      }
      // Records a reader added after our last drain, while it could not take send_mu_.
      qv::MutexLock lock(mu_);
      if (BIO_ctrl_pending(out_) == 0) return Error();
    }
  }

  // Sends pending records unless another thread is sending; that thread's Flush then sends
  // them (it checks again after releasing send_mu_).
  Error FlushFromReader(const Context& ctx) {
    qv::UniqueLock send_lock(send_mu_, std::try_to_lock);
    if (!send_lock.owns_lock()) return Error();
    return SendPendingLocked(ctx);
  }

  // Reads ciphertext from the stream into the incoming BIO (the caller holds read_mu_).
  Error Fill(const Context& ctx) QV_REQUIRES(read_mu_) {
    QV_ASSIGN_OR_RETURN(size_t n, raw_->Read(ctx, MutableByteView(read_buf_)));
    qv::MutexLock lock(mu_);
    if (BIO_write(in_, read_buf_, static_cast<int>(n)) != static_cast<int>(n)) {
      return Error::New("tls: buffer ciphertext: out of memory");
    }
    return Error();
  }

  void FillState() {
    qv::MutexLock lock(mu_);
    SSL* s = ssl_.get();
    state_.version = SSL_get_version(s);
    state_.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(s));
    state_.group = GroupName(s);
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s, &proto, &len);
    if (proto != nullptr) state_.alpn.assign(reinterpret_cast<const char*>(proto), len);
    const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) state_.server_name = sni;
  }

  const std::unique_ptr<net::Conn> raw_;
  qv::Mutex read_mu_;
  uint8_t read_buf_[kReadChunk] QV_GUARDED_BY(read_mu_);
  qv::Mutex write_mu_;
  qv::Mutex send_mu_;
  std::atomic<bool> closed_{false};

  qv::Mutex mu_;
  OsslPtr<SSL> ssl_ QV_GUARDED_BY(mu_);
  BIO* in_ QV_GUARDED_BY(mu_);   // owned by ssl_
  BIO* out_ QV_GUARDED_BY(mu_);  // owned by ssl_
  int received_alert_ QV_GUARDED_BY(mu_) = -1;

  ConnectionState state_;  // written once by the handshake, read-only after
};

}  // namespace

Result<std::unique_ptr<TlsConn>> Handshake(const Context& ctx, std::unique_ptr<net::Conn> raw,
                                           OsslPtr<SSL> ssl, Role role, Error ech_error,
                                           const DescribeFailure& describe) {
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    (void)raw->Close();
    return OpenSslError("new memory BIO");
  }
  // An empty incoming BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(ssl.get(), in, out);
  if (role == Role::kClient) {
    SSL_set_connect_state(ssl.get());
  } else {
    SSL_set_accept_state(ssl.get());
  }
  auto stream = std::make_unique<Stream>(std::move(raw), std::move(ssl), in, out);
  QV_RETURN_IF_ERROR(stream->Handshake(ctx, describe));
  stream->set_ech_error(std::move(ech_error));
  return std::unique_ptr<TlsConn>(std::move(stream));
}

}  // namespace qv::tls::detail
