/*
 * Connections and listeners over stream sockets, with every system call made through the NetFd
 * that owns the descriptor: Do, given a direction, the caller's context and an operation name, for
 * calls that may have to wait, and With for a single call on the live descriptor. Read, Write and
 * Accept go through Do, CloseWrite through With, and Close and the deadline setters act on the
 * NetFd directly. Accept hands each new descriptor to the wrapper given at construction, which
 * builds the Conn.
 */
#include "platform/net/socket_conn.h"

#include <sys/socket.h>

namespace qv::net {

Result<size_t> SocketConn::Read(const Context& ctx, MutableByteView buf) {
  auto n = fd_->Do(NetFd::kRead, ctx, "read", [&](int fd) {
    return static_cast<long>(::recv(fd, buf.data(), buf.size(), 0));
  });
  if (!n.ok()) return n.error();
  // recv returns zero when the peer has shut down its sending side. With an empty buffer zero is
  // just the size asked for, so it is returned as a count of 0 rather than Eof.
  if (*n == 0 && !buf.empty()) return Error::Eof();
  return static_cast<size_t>(*n);
}

Error SocketConn::Write(const Context& ctx, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = fd_->Do(NetFd::kWrite, ctx, "write", [&](int fd) {
      // MSG_NOSIGNAL makes a send to a peer that has gone fail with an error instead of raising
      // SIGPIPE. The done offset lets the loop resume after a partial send: for 10 bytes with 4
      // sent, the next call starts at data+4 and asks for 6.
      return static_cast<long>(::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
    });
    if (!n.ok()) return n.error();
    done += static_cast<size_t>(*n);
  }
  return Error();
}

Error SocketConn::Close() {
  fd_->Close();
  return Error();
}

Error SocketConn::CloseWrite() {
  return fd_->With([](int fd) {
    if (::shutdown(fd, SHUT_WR) < 0) return Error::FromErrno(errno, "shutdown");
    return Error();
  });
}

Error SocketConn::SetReadDeadline(Time t) {
  // A closed connection reports Closed here, and its NetFd is left untouched.
  if (fd_->closed()) return Error::Closed();
  fd_->SetDeadline(NetFd::kRead, t);
  return Error();
}

Error SocketConn::SetWriteDeadline(Time t) {
  if (fd_->closed()) return Error::Closed();
  fd_->SetDeadline(NetFd::kWrite, t);
  return Error();
}

Result<std::unique_ptr<Conn>> SocketListener::Accept(const Context& ctx) {
  for (;;) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    auto r = fd_->Do(NetFd::kRead, ctx, "accept", [&](int fd) {
      // accept4 overwrites len with the peer's address length, so it is reset before each call of
      // the lambda.
      len = sizeof ss;
      return static_cast<long>(
          ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    });
    if (!r.ok()) {
      // The peer gave up between the handshake and accept: wait for the next one.
      if (r.error().IsErrno(ECONNABORTED)) continue;
      return r.error();
    }
    // The UniqueFd owns the accepted descriptor from here, so if the wrapper fails the descriptor
    // is still released with it.
    return wrap_(UniqueFd(static_cast<int>(*r)), ss, len);
  }
}

Error SocketListener::Close() {
  fd_->Close();
  return Error();
}

}  // namespace qv::net
