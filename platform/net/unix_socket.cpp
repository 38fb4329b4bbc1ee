/*
 * Opens unix-domain stream sockets for dialing and listening, and turns each connected descriptor
 * into a UnixConn through WrapUnix, which reads the peer's credentials once with SO_PEERCRED.
 * MakeAddr builds the sockaddr_un and its length, and both DialUnix and ListenUnix use it.
 * ListenUnix records the bound file's device and inode, and UnixListener::Close compares them
 * before it unlinks the path. PeerCredentials finds the stored credentials by downcasting a Conn,
 * so it only works on connections made in this file.
 */
#include "platform/net/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/bytes.h"
#include "platform/net/socket_conn.h"

namespace qv::net {
namespace {

class UnixConn final : public SocketConn {
 public:
  UnixConn(std::unique_ptr<NetFd> fd, std::string local, std::string remote, PeerCred cred)
      : SocketConn(std::move(fd), std::move(local), std::move(remote)), cred_(cred) {}
  ~UnixConn() override { (void)Close(); }
  const PeerCred& cred() const { return cred_; }

 private:
  PeerCred cred_;
};

Result<socklen_t> MakeAddr(std::string_view path, sockaddr_un& sun) {
  std::memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  if (path.empty()) return Error::New("empty socket path");
  // The path must leave at least one byte of sun_path free, so that the zero left by the memset
  // stays in place as its terminator.
  if (path.size() >= sizeof sun.sun_path) return Error::New("socket path too long");
  std::memcpy(sun.sun_path, path.data(), path.size());
  // The length covers the header, the path and its terminating zero. For a 10-byte path it is
  // offsetof(sockaddr_un, sun_path) + 11.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

Result<std::unique_ptr<Conn>> WrapUnix(UniqueFd fd, std::string local, std::string remote) {
  struct ucred uc = {};
  socklen_t len = sizeof uc;
  // Credentials are read once, before NetFd::Make takes the descriptor, so cred() reports the peer
  // as it was when the connection was made.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &uc, &len) < 0) {
    return Error::FromErrno(errno, "getsockopt SO_PEERCRED");
  }
  QV_ASSIGN_OR_RETURN(auto nfd, NetFd::Make(std::move(fd)));
  return std::unique_ptr<Conn>(std::make_unique<UnixConn>(
      std::move(nfd), std::move(local), std::move(remote), PeerCred{uc.uid, uc.gid, uc.pid}));
}

class UnixListener final : public SocketListener {
 public:
  UnixListener(std::unique_ptr<NetFd> fd, std::string path, struct stat st)
      : SocketListener(std::move(fd), path,
                       [path](UniqueFd cfd, const sockaddr_storage&, socklen_t) {
                         return WrapUnix(std::move(cfd), path, "@");
                       }),
        path_(std::move(path)),
        st_(st) {}
  ~UnixListener() override { (void)Close(); }

  Error Close() override {
    // A repeated Close, such as the destructor's call after an explicit Close, returns here and
    // never unlinks a second time.
    if (fd_->closed()) return Error();
    fd_->Close();
    // Remove the file only while it is still the socket we made.
    struct stat now;
    // Matching device and inode means the path still names the file this listener bound. A file
    // someone put there after ours was removed is left alone.
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == st_.st_dev && now.st_ino == st_.st_ino) {
      ::unlink(path_.c_str());
    }
    return Error();
  }

 private:
  std::string path_;
  struct stat st_;
};

}  // namespace

Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, std::string_view path) {
  auto fail = [&](Error e) { return Wrap(std::move(e), StrCat("dial unix ", path)); };
  sockaddr_un sun;
  auto len = MakeAddr(path, sun);
  if (!len.ok()) return fail(len.error());
  // The context is checked once, before the socket is created; connect itself does not wait on
  // ctx.
  QV_RETURN_IF_ERROR(ctx.Err());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::FromErrno(errno, "socket"));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), *len) < 0) {
    // A unix connect either completes at once or fails (EAGAIN: the listener's queue is full).
    return fail(Error::FromErrno(errno, "connect"));
  }
  auto c = WrapUnix(std::move(fd), "@", std::string(path));
  if (!c.ok()) return fail(c.error());
  return c;
}

Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path,
                                             const UnixListenOptions& options) {
  auto fail = [&](Error e) { return Wrap(std::move(e), StrCat("listen unix ", path)); };
  sockaddr_un sun;
  auto len = MakeAddr(path, sun);
  if (!len.ok()) return fail(len.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::FromErrno(errno, "socket"));
  int bound;
  if (options.mode) {
    // The umask is process-wide: it is only ever narrowed, and restored right after the bind.
    mode_t old = ::umask(0077);
    ::umask(old | 0077);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), *len);
    // errno is saved across the restoring umask call so that the check below sees bind's error.
    int e = errno;
    ::umask(old);
    errno = e;
  } else {
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), *len);
  }
  if (bound < 0) return fail(Error::FromErrno(errno, "bind"));
  std::string p(path);
  if (options.mode && ::chmod(p.c_str(), *options.mode) < 0) {
    int e = errno;
    // The descriptor is reset before the unlink, so nothing is left listening on the file being
    // removed.
    fd.Reset();
    ::unlink(p.c_str());
    return fail(Error::FromErrno(e, "chmod"));
  }
  struct stat st;
  // lstat records the socket file itself rather than anything it might point to; Close compares
  // against these values.
  if (::lstat(p.c_str(), &st) < 0) return fail(Error::FromErrno(errno, "stat"));
  if (::listen(fd.get(), SOMAXCONN) < 0) {
    int e = errno;
    ::unlink(p.c_str());
    return fail(Error::FromErrno(e, "listen"));
  }
  auto nfd = NetFd::Make(std::move(fd));
  if (!nfd.ok()) {
    ::unlink(p.c_str());
    return fail(nfd.error());
  }
  return std::unique_ptr<Listener>(std::make_unique<UnixListener>(std::move(*nfd), p, st));
}

Result<PeerCred> PeerCredentials(const Conn& c) {
  // Only connections built by WrapUnix are UnixConn, so every other Conn fails this cast.
  auto* u = dynamic_cast<const UnixConn*>(&c);
  if (u == nullptr) return Error::New("peer credentials: not a unix-socket connection");
  return u->cred();
}

}  // namespace qv::net
