// qv-wg INTERFACE: runs the device in the foreground on a Linux TUN interface and serves the
// cross-platform configuration socket at /var/run/wireguard/INTERFACE.sock, so the standard
// wg tool can configure and inspect it. A test and benchmark tool; it stops on SIGINT or SIGTERM.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/net/unix_socket.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "platform/wireguard/uapi_server.h"

namespace {

using qv::wireguard::Device;

constexpr const char* kSocketDir = "/var/run/wireguard";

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
  ::unlink(path.c_str());  // a stale socket of an earlier run
  mode_t old = ::umask(0077);
  auto listener = qv::net::ListenUnix(path);
  ::umask(old);
  if (!listener.ok()) {
    std::fprintf(stderr, "qv-wg: %s\n", listener.error().message().c_str());
    return 1;
  }
  Device* d = dev->get();
  qv::wireguard::UapiHandler handler{
      .get = [d] { return d->IpcGet(); },
      .set = [d](std::string_view text) { return d->IpcSet(text); },
  };
  qv::wireguard::UapiServerOptions sopts;
  sopts.log = [](const std::string& msg) { std::fprintf(stderr, "qv-wg: %s\n", msg.c_str()); };
  auto server =
      qv::wireguard::UapiServer::Start(std::move(*listener), std::move(handler), std::move(sopts));
  std::fprintf(stderr, "qv-wg: %s up, configuration socket %s\n", iface.c_str(), path.c_str());

  int sig = 0;
  sigwait(&sigs, &sig);
  server->Close();  // also removes the socket file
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
