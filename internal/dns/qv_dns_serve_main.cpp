// qv-dns-serve -listen ADDR -suffix SUFFIX -hosts FILE [-upstreams LIST]: serves the mesh zone
// built from a hosts file ("address name" lines; each name is device.user.SUFFIX) on ADDR until
// SIGINT or SIGTERM. A test and benchmark tool, built but not installed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/dns/server.h"
#include "internal/dns/zone.h"
#include "platform/base/flags.h"

namespace {

using qv::types::Node;

// The nodes of a hosts file, one per name, with its addresses in file order.
qv::Result<std::vector<Node>> ReadHosts(const std::string& path, const std::string& suffix) {
  std::ifstream in(path);
  if (!in) return qv::Error::New("cannot read " + path);
  std::map<std::string, Node> nodes;
  std::string line;
  for (int no = 1; std::getline(in, line); ++no) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string addr, name;
    if (!(words >> addr)) continue;
    while (words >> name) {
      const std::string tail = "." + suffix;
      const size_t dot = name.find('.');
      if (!name.ends_with(tail) || dot == std::string::npos ||
          name.find('.', dot + 1) != name.size() - tail.size()) {
        return qv::Error::New(path + ":" + std::to_string(no) + ": " + name +
                              " is not device.user." + suffix);
      }
      Node& n = nodes[name];
      n.Name = name.substr(0, dot);
      n.User = name.substr(dot + 1, name.size() - tail.size() - dot - 1);
      n.MeshIPs.push_back(addr);
    }
  }
  std::vector<Node> out;
  for (auto& [name, node] : nodes) out.push_back(std::move(node));
  return out;
}

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qv::FlagSet flags("qv-dns-serve", qv::ErrorHandling::kExitOnError);
  std::string* listen = flags.String("listen", "127.0.0.1:5353", "`address` to serve on");
  std::string* suffix = flags.String("suffix", "mesh.test", "the zone's `suffix`");
  std::string* hosts = flags.String("hosts", "", "hosts `file` with the zone's names");
  std::string* upstreams = flags.String("upstreams", "", "comma-separated upstream `list`");
  (void)flags.Parse(argc, argv);

  auto zone = qv::dns::NewZone(*suffix);
  if (!hosts->empty()) {
    auto nodes = ReadHosts(*hosts, zone->Suffix());
    if (!nodes.ok()) {
      std::cerr << "qv-dns-serve: " << nodes.error().message() << "\n";
      return 1;
    }
    Node self;  // no name of its own
    self.Name = "qv-dns-serve";
    zone->Rebuild(self, *nodes);
    std::cerr << "qv-dns-serve: " << nodes->size() << " names\n";
  }

  // Signals are taken by sigwait below, not by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = qv::dns::NewServer(zone, *listen, SplitList(*upstreams));
  if (!server.ok()) {
    std::cerr << "qv-dns-serve: " << server.error().message() << "\n";
    return 1;
  }
  std::cout << "qv-dns-serve: listening on " << (*server)->LocalAddr().String() << std::endl;

  qv::CancelContext ctx = qv::WithCancel(qv::Background());
  qv::Error served;
  std::thread serve([&] {
    served = (*server)->Serve(ctx.ctx);
    if (!ctx.ctx.Done()) kill(getpid(), SIGTERM);  // ends the wait below
  });
  int sig = 0;
  sigwait(&stop, &sig);
  ctx.cancel();
  serve.join();
  server->reset();
  return served.IsCanceled() ? 0 : 1;
}
