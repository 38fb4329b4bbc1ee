// Conn over a connected stream socket (TCP or unix domain), and the listener over a listening
// one. Shared by tcp.cpp and unix_socket.cpp.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/net/conn.h"
#include "platform/net/listener.h"
#include "platform/net/netfd.h"

namespace qv::net {

class SocketConn : public Conn {
 public:
  SocketConn(std::unique_ptr<NetFd> fd, std::string local, std::string remote)
      : fd_(std::move(fd)), local_(std::move(local)), remote_(std::move(remote)) {}

  Result<size_t> Read(const Context& ctx, MutableByteView buf) override;
  Error Write(const Context& ctx, ByteView data) override;
  Error Close() override;
  Error CloseWrite() override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  NetFd& netfd() { return *fd_; }

 private:
  std::unique_ptr<NetFd> fd_;
  std::string local_;
  std::string remote_;
};

// Accepts from a listening socket; wrap turns each accepted descriptor into a Conn.
class SocketListener : public Listener {
 public:
  using Wrapper = std::function<Result<std::unique_ptr<Conn>>(
      UniqueFd fd, const sockaddr_storage& peer, socklen_t len)>;
  SocketListener(std::unique_ptr<NetFd> fd, std::string addr, Wrapper wrap)
      : fd_(std::move(fd)), addr_(std::move(addr)), wrap_(std::move(wrap)) {}

  Result<std::unique_ptr<Conn>> Accept(const Context& ctx) override;
  Error Close() override;
  std::string Addr() const override { return addr_; }

 protected:
  std::unique_ptr<NetFd> fd_;

 private:
  std::string addr_;
  Wrapper wrap_;
};

}  // namespace qv::net
