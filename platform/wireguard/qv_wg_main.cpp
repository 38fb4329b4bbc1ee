// qv-wg INTERFACE: runs the device in the foreground on a Linux TUN interface and serves the
// cross-platform configuration socket at /var/run/wireguard/INTERFACE.sock, so the standard
// wg tool can configure and inspect it. A test and benchmark tool; it stops on SIGINT or SIGTERM.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"

namespace {

using qv::wireguard::Device;

constexpr const char* kSocketDir = "/var/run/wireguard";
// A client that stalls mid-request is dropped after this long.
constexpr int kClientTimeoutMs = 5000;

// Reads one line (without its line feed) from fd; false on end of stream, error or time-out.
bool ReadLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kClientTimeoutMs) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > (1 << 20)) return false;  // no sane request is this large
  }
}

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void ServeClient(Device& dev, int fd) {
  std::string buf, line;
  while (ReadLine(fd, buf, line)) {
    if (line == "get=1") {
      if (!ReadLine(fd, buf, line) || !line.empty()) return;
      auto text = dev.IpcGet();
      if (text.ok()) {
        WriteAll(fd, *text + "errno=0\n\n");
      } else {
        WriteAll(fd, qv::StrCat("errno=", -EIO, "\n\n"));
      }
    } else if (line == "set=1") {
      std::string text;
      for (;;) {
        if (!ReadLine(fd, buf, line)) return;
        if (line.empty()) break;
        text += line;
        text += '\n';
      }
      qv::Error err = dev.IpcSet(text);
      // The reason goes to the log, never the text (it holds keys).
      if (!err.ok()) std::fprintf(stderr, "qv-wg: set: %s\n", err.message().c_str());
      WriteAll(fd, err.ok() ? "errno=0\n\n" : qv::StrCat("errno=", -EINVAL, "\n\n"));
    } else {
      WriteAll(fd, qv::StrCat("errno=", -EINVAL, "\n\n"));
      return;
    }
  }
}

int Run(const std::string& iface) {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every thread inherits the mask
  signal(SIGPIPE, SIG_IGN);

  bool verbose = false;
  if (const char* lvl = std::getenv("LOG_LEVEL")) verbose = std::string(lvl) == "verbose";

  auto tun = qv::wireguard::CreateLinuxTun(iface);
  if (!tun.ok()) {
    std::fprintf(stderr, "qv-wg: create tun: %s\n", tun.error().message().c_str());
    return 1;
  }
  qv::wireguard::DeviceOptions opts;
  opts.log = [verbose](qv::wireguard::LogLevel level, const std::string& msg) {
    if (level == qv::wireguard::LogLevel::kError || verbose) {
      std::fprintf(stderr, "%s\n", msg.c_str());
    }
  };
  auto dev = Device::New(std::move(*tun), qv::wireguard::NewUdpBind(), opts);
  if (!dev.ok()) {
    std::fprintf(stderr, "qv-wg: %s\n", dev.error().message().c_str());
    return 1;
  }
  if (qv::Error e = (*dev)->Up(); !e.ok()) {
    std::fprintf(stderr, "qv-wg: up: %s\n", e.message().c_str());
    return 1;
  }

  ::mkdir(kSocketDir, 0755);
  std::string path = qv::StrCat(kSocketDir, "/", iface, ".sock");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (lfd < 0 || path.size() >= sizeof sa.sun_path) {
    std::fprintf(stderr, "qv-wg: socket path unusable\n");
    return 1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());  // a stale socket of an earlier run
  mode_t old = ::umask(0077);
  int rc = ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (rc != 0 || ::listen(lfd, 16) != 0) {
    std::fprintf(stderr, "qv-wg: listen %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  std::thread server([&] {
    for (;;) {
      pollfd p[2] = {{lfd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ServeClient(**dev, c);
      ::close(c);
    }
  });
  std::fprintf(stderr, "qv-wg: %s up, configuration socket %s\n", iface.c_str(), path.c_str());

  int sig = 0;
  sigwait(&sigs, &sig);
  uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
  server.join();
  ::close(lfd);
  ::close(wake);
  ::unlink(path.c_str());
  (*dev)->Close();
  std::fprintf(stderr, "qv-wg: %s down\n", iface.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string iface;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") continue;  // always in the foreground
    if (!iface.empty() || a.empty() || a[0] == '-') {
      iface.clear();
      break;
    }
    iface = a;
  }
  if (iface.empty()) {
    std::fprintf(stderr, "usage: qv-wg [-f] INTERFACE\n");
    return 2;
  }
  return Run(iface);
}
