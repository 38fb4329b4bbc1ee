// qv-engine-run: runs the engine in the foreground, configured from its flags, with the tool
// stand-in in translate mode carrying out its interface and route commands. A benchmark tool of
// the build tree, never installed; the stand-in refuses to run outside a network namespace of
// its own. Prints "up IFACE" on standard output once the configuration is applied and stops,
// taking everything down, on SIGINT or SIGTERM.
//
//   qv-engine-run --private-key FILE [--listen-port N] --address PREFIX...
//                 [--peer KEY [--endpoint ADDR:PORT] [--allowed-ip PREFIX]... [--keepalive S]
//                  [--preshared-key FILE]]...
#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/wgengine/real_engine.h"
#include "platform/base/bytes.h"
#include "platform/base/quote.h"
#include "platform/macos/tools.h"
#include "platform/proc/runner.h"

#ifndef QV_MACOS_PATH
#error "QV_MACOS_PATH must name the qv-macos binary"
#endif

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr const char* kUsage =
    "usage: qv-engine-run --private-key FILE [--listen-port N] --address PREFIX...\n"
    "         [--peer KEY [--endpoint ADDR:PORT] [--allowed-ip PREFIX]... [--keepalive S]\n"
    "          [--preshared-key FILE]]...\n";

Result<types::Key> KeyFromFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error::New(StrCat("read ", path, ": cannot open"));
  std::string text;
  std::getline(f, text);
  auto key = types::ParseKey(text);
  if (!key.ok()) return Wrap(key.error(), StrCat("read ", path));
  return *key;
}

Result<int64_t> Number(const std::string& flag, const std::string& text, int64_t max) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return Error::New(StrCat(flag, ": not a whole number: ", Quote(text)));
  int64_t v = std::stoll(text);
  if (v > max) return Error::New(StrCat(flag, ": at most ", max));
  return v;
}

Result<wgengine::Config> ParseFlags(int argc, char** argv) {
  wgengine::Config cfg;
  bool have_key = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Error::New(StrCat(flag, ": needs a value"));
    std::string value = argv[++i];
    wgengine::Peer* peer = cfg.Peers.empty() ? nullptr : &cfg.Peers.back();
    if (flag == "--private-key") {
      QV_ASSIGN_OR_RETURN(cfg.PrivateKey, KeyFromFile(value));
      have_key = true;
    } else if (flag == "--listen-port") {
      QV_ASSIGN_OR_RETURN(int64_t port, Number(flag, value, 65535));
      cfg.ListenPort = static_cast<uint16_t>(port);
    } else if (flag == "--address") {
      QV_ASSIGN_OR_RETURN(net::IPPrefix p, net::ParsePrefix(value));
      cfg.Addresses.push_back(p);
    } else if (flag == "--peer") {
      wgengine::Peer p;
      QV_ASSIGN_OR_RETURN(p.PublicKey, types::ParseKey(value));
      cfg.Peers.push_back(std::move(p));
    } else if (!peer) {
      return Error::New(StrCat(flag, ": only after --peer"));
    } else if (flag == "--endpoint") {
      peer->Endpoints.push_back(value);
    } else if (flag == "--allowed-ip") {
      QV_ASSIGN_OR_RETURN(net::IPPrefix p, net::ParsePrefix(value));
      peer->AllowedIPs.push_back(p);
    } else if (flag == "--keepalive") {
      QV_ASSIGN_OR_RETURN(peer->Keepalive, Number(flag, value, 65535));
    } else if (flag == "--preshared-key") {
      QV_ASSIGN_OR_RETURN(peer->PresharedKey, KeyFromFile(value));
    } else {
      return Error::New(StrCat("unknown flag ", Quote(flag)));
    }
  }
  if (!have_key) return Error::New("--private-key is required");
  if (cfg.Addresses.empty()) return Error::New("--address is required");
  return cfg;
}

// A tool folder whose macOS tool paths link to the stand-in, in translate mode; removed with
// the object.
class TranslateFolder {
 public:
  static Result<std::unique_ptr<TranslateFolder>> Make() {
    std::string tmpl = (fs::temp_directory_path() / "qv-engine-tools.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Error::FromErrno(errno, "make tool folder");
    auto folder = std::unique_ptr<TranslateFolder>(new TranslateFolder(tmpl));
    std::error_code ec;
    for (const auto& t : macos::Tools()) {
      fs::path link = folder->root_ / fs::path(t.path).relative_path();
      fs::create_directories(link.parent_path(), ec);
      if (!ec) fs::create_symlink(QV_MACOS_PATH, link, ec);
      if (ec) return Error::New(StrCat("make tool folder: ", ec.message()));
    }
    fs::create_directories(folder->root_ / "standin" / "state", ec);
    std::ofstream mode(folder->root_ / "standin" / "mode");
    mode << "translate\n";
    if (ec || !mode.flush()) return Error::New("make tool folder: cannot write its mode");
    return folder;
  }
  ~TranslateFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root() const { return root_.string(); }
  // What the stand-in refused, one line per call; empty when it refused nothing.
  std::string Refusals() const {
    std::ifstream f(root_ / "standin" / "refused");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  explicit TranslateFolder(fs::path root) : root_(std::move(root)) {}
  fs::path root_;
};

int Run(const wgengine::Config& cfg) {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every thread inherits the mask
  signal(SIGPIPE, SIG_IGN);

  auto folder = TranslateFolder::Make();
  if (!folder.ok()) {
    std::fprintf(stderr, "qv-engine-run: %s\n", folder.error().message().c_str());
    return 1;
  }
  proc::RealRunner real;
  proc::ToolRunner tools((*folder)->root(), real);
  auto engine = wgengine::New(log::Logger::Stderr(), tools);
  Error err = engine->Up();
  if (err.ok()) err = engine->Reconfigure(cfg);
  if (!err.ok()) {
    std::fprintf(stderr, "qv-engine-run: %s\n%s", err.message().c_str(),
                 (*folder)->Refusals().c_str());
    (void)engine->Down();
    return 1;
  }
  std::printf("up %s\n", engine->InterfaceName().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  err = engine->Down();
  engine.reset();
  if (!err.ok()) {
    std::fprintf(stderr, "qv-engine-run: down: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto cfg = ParseFlags(argc, argv);
  if (!cfg.ok()) {
    std::fprintf(stderr, "qv-engine-run: %s\n%s", cfg.error().message().c_str(), kUsage);
    return 2;
  }
  return Run(*cfg);
}
