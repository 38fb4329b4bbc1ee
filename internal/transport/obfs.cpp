/*
 * Wraps a byte stream so its content is XORed with ChaCha20 keystreams keyed per connection.
 * `Client` sends a random 16-byte nonce in clear, derives one key per direction from the secret
 * and nonce, wraps the connection in `ObfsConn`, and sends random padding through it. `Server`
 * reads the nonce, derives the same keys, wraps with the directions swapped, and reads and drops
 * that padding in the same order. On any setup failure the connection is closed and the error
 * returned.
 */
#include "internal/transport/obfs.h"

#include "platform/base/mutex.h"
#include "platform/crypto/chacha20.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"

namespace qv::transport {
namespace {

// One fixed nonce serves every stream, because each connection's keys already change with its
// random nonce.
constexpr std::array<uint8_t, 12> kZeroNonce{};

// The stream after the nonce. One reader and one writer may run at once; each direction's
// keystream is touched only by its own side.
class ObfsConn final : public net::WrappedConn {
 public:
  ObfsConn(std::unique_ptr<net::Conn> conn, const std::array<uint8_t, 32>& enc_key,
           const std::array<uint8_t, 32>& dec_key)
      : WrappedConn(std::move(conn)), enc_(enc_key, kZeroNonce), dec_(dec_key, kZeroNonce) {}

  // Only the `n` bytes actually read are decrypted, in place. The rest of `buf` is left as it was.
  Result<size_t> Read(const Context& ctx, MutableByteView buf) override {
    qv::MutexLock lock(read_mu_);
    QV_ASSIGN_OR_RETURN(size_t n, inner().Read(ctx, buf));
    auto got = buf.first(n);
    if (Error e = dec_.Xor(got, got); !e.ok()) {
      // Never reuse keystream: end the connection instead.
      (void)inner().Close();
      return Wrap(e, "obfs");
    }
    return n;
  }

  Error Write(const Context& ctx, ByteView data) override {
    qv::MutexLock lock(write_mu_);
    // Encrypts into a new buffer, so the caller's data is never modified.
    Bytes out(data.size());
    if (Error e = enc_.Xor(data, out); !e.ok()) {
      (void)inner().Close();
      return Wrap(e, "obfs");
    }
    return inner().Write(ctx, out);
  }

 private:
  // Separate locks let one `Read` and one `Write` run at the same time while keeping each
  // keystream in order.
  qv::Mutex read_mu_;   // guards dec_
  qv::Mutex write_mu_;  // guards enc_
  crypto::ChaCha20Stream enc_;
  crypto::ChaCha20Stream dec_;
};

// Hashes label, secret and nonce back to back with no length prefixes. Both labels are 18 bytes,
// so where the secret starts is fixed.
std::array<uint8_t, 32> DeriveKey(std::string_view label, ByteView secret, ByteView nonce) {
  crypto::Sha256Hasher h;
  h.Update(AsBytes(label));
  h.Update(secret);
  h.Update(nonce);
  return h.Final();
}

// One random length byte n, then n random bytes, each through the obfuscated stream.
Error writePadding(const Context& ctx, net::Conn& conn) {
  // The length byte is uniform over 0 to 255. Zero sends only the length byte.
  uint8_t n = 0;
  QV_RETURN_IF_ERROR(crypto::RandomBytes(MutableByteView(&n, 1)));
  QV_RETURN_IF_ERROR(conn.Write(ctx, ByteView(&n, 1)));
  if (n == 0) return Error();
  Bytes pad(n);
  QV_RETURN_IF_ERROR(crypto::RandomBytes(pad));
  return conn.Write(ctx, pad);
}

}  // namespace

// The same nonce always yields the same pair, so client and server agree on keys without further
// exchange.
ObfsKeys Obfs::deriveKeys(ByteView nonce) const {
  return ObfsKeys{DeriveKey(kObfsClientToServerLabel, secret_, nonce),
                  DeriveKey(kObfsServerToClientLabel, secret_, nonce)};
}

Result<std::unique_ptr<net::Conn>> Obfs::Client(const Context& ctx,
                                                std::unique_ptr<net::Conn> conn) const {
  // The nonce goes out before any wrapping, so it travels in clear.
  std::array<uint8_t, kObfsNonceSize> nonce;
  Error err = crypto::RandomBytes(nonce);
  if (err.ok()) err = conn->Write(ctx, nonce);
  if (!err.ok()) {
    (void)conn->Close();
    return err;
  }
  ObfsKeys keys = deriveKeys(nonce);
  // The client encrypts with the client-to-server key and decrypts with the server-to-client key.
  auto wrapped =
      std::make_unique<ObfsConn>(std::move(conn), keys.client_to_server, keys.server_to_client);
  // Padding is written through the wrapped connection, so its bytes advance the keystream just as
  // the server's reads will.
  if (Error e = writePadding(ctx, *wrapped); !e.ok()) {
    (void)wrapped->Close();
    return e;
  }
  return std::unique_ptr<net::Conn>(std::move(wrapped));
}

Result<std::unique_ptr<net::Conn>> Obfs::Server(const Context& ctx,
                                                std::unique_ptr<net::Conn> conn) const {
  std::array<uint8_t, kObfsNonceSize> nonce;
  if (Error e = net::ReadFull(*conn, ctx, nonce); !e.ok()) {
    (void)conn->Close();
    return e;
  }
  ObfsKeys keys = deriveKeys(nonce);
  // Keys swapped relative to `Client`, so each side's decryptor matches the other's encryptor.
  auto wrapped =
      std::make_unique<ObfsConn>(std::move(conn), keys.server_to_client, keys.client_to_server);
  uint8_t n = 0;
  // Reads the length byte and then exactly `n` padding bytes through the decryptor. This must
  // match `writePadding` byte for byte, or every later read is decrypted with the wrong keystream.
  Error err = net::ReadFull(*wrapped, ctx, MutableByteView(&n, 1));
  if (err.ok() && n > 0) {
    Bytes pad(n);
    err = net::ReadFull(*wrapped, ctx, pad);
  }
  if (!err.ok()) {
    (void)wrapped->Close();
    return err;
  }
  return std::unique_ptr<net::Conn>(std::move(wrapped));
}

// The secret is copied, so the caller's buffer need not outlive the transport.
std::unique_ptr<Obfs> NewObfs(ByteView secret) {
  return std::make_unique<Obfs>(Bytes(secret.begin(), secret.end()));
}

}  // namespace qv::transport
