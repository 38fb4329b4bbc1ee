/*
 * Speaks to a WireGuard device over a Unix stream socket at the path WgSocketPath builds.
 * WgRequest sends a whole request and reads until the blank line that ends the answer. WgSet wraps
 * a text in a set request and checks the errno line. WaitForWgSocket polls every 10 ms until a
 * connect succeeds, the device exits or the limit passes.
 */
#include "test/support/wg_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>

#include "platform/base/bytes.h"

namespace qv::testsupport {

std::string WgSocketPath(const std::string& iface) {
  return StrCat("/var/run/wireguard/", iface, ".sock");
}

namespace {

sockaddr_un SocketAddress(const std::string& iface) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of writing past it.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", WgSocketPath(iface).c_str());
  return sa;
}

// Someone listens on iface's socket: a file left by an earlier device refuses the connection.
bool Accepting(const std::string& iface) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa = SocketAddress(iface);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::string> WgRequest(const std::string& iface, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "socket");
  sockaddr_un sa = SocketAddress(iface);
  // Five-second timeouts make a silent device end send or recv with an error instead of hanging
  // the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error e = Error::FromErrno(errno, "connect");
    ::close(fd);
    return e;
  }
  std::string_view rest = request;
  while (!rest.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send loops on the rest.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return Error::New("write to the configuration socket failed");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char buf[4096];
  // A closed socket or a timeout also ends the loop, returning whatever arrived.
  while (answer.find("\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

testing::AssertionResult WgSet(const std::string& iface, const std::string& text) {
  // The extra newline after the text makes the blank line that ends the request.
  auto answer = WgRequest(iface, "set=1\n" + text + "\n");
  if (!answer.ok()) return testing::AssertionFailure() << answer.error().message();
  // The answer must begin with errno=0; only its first line is reported, so keys in it never reach
  // the log.
  if (answer->find("errno=0\n") != 0) {
    return testing::AssertionFailure()
           << "the device refused the text: " << answer->substr(0, answer->find('\n'));
  }
  return testing::AssertionSuccess();
}

Error WaitForWgSocket(const std::string& iface, PeerProcess& dev, Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!Accepting(iface)) {
    // Checking for exit before the deadline reports a crashed device at once, with its output.
    if (dev.Exited()) return Error::New(StrCat("exited: ", dev.Output()));
    if (std::chrono::steady_clock::now() > until) {
      return Error::New(StrCat("did not open its configuration socket: ", dev.Output()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error();
}

}  // namespace qv::testsupport
