/*
 * Starts the daemon process: it parses flags, with environment fallbacks, checks them, builds the
 * engine, the enforcer and the daemon config, serves the local API and the optional web GUI on
 * threads, and runs the daemon until the run context ends. All host access (environment, hostname,
 * root check, tool root, engine and enforcer factories, run context) comes in through MainDeps, so
 * tests can replace any of it, and RealDeps supplies the real pieces. SignalRunContext turns
 * SIGINT and SIGTERM into cancellation through a pipe read by a watcher thread. Its release
 * function puts the default handling back and stops that thread.
 */
#include "cmd/quorvalend/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "internal/daemon/localapi.h"
#include "internal/daemon/socket_path.h"
#include "internal/netguard/enforcer.h"
#include "internal/routing/rules.h"
#include "internal/sign/keys.h"
#include "internal/wgengine/real_engine.h"
#include "platform/base/ascii.h"
#include "platform/base/flags.h"
#include "platform/base/utf8.h"
#include "platform/proc/command.h"

namespace qv::quorvalend {

namespace {

using Getenv = std::function<const char*(const char*)>;

// The value of an environment variable when set and non-empty, else fallback.
std::string envOr(const Getenv& getenv, const char* name, std::string_view fallback) {
  // An empty value counts as unset, so QUORVALEN_STUN="" still yields kDefaultSTUNServer.
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// A list as the logger shows one: [a b c].
std::string listText(const std::vector<std::string>& items) {
  // An empty list gives "[]", and {"tag:a","tag:b"} gives "[tag:a tag:b]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// Reads the whole file in 64 KiB chunks, in binary mode so the bytes reach the rule parser
// unchanged.
Result<std::string> readSplitTunnelFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::FromErrno(errno, "open " + path);
  std::string text;
  char buf[64 << 10];
  // The final short read sets failbit, but gcount still holds its bytes, so they are appended
  // before the loop stops. For example, a 100 KiB file takes one full 64 KiB read and then a 36
  // KiB partial one.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, static_cast<size_t>(f.gcount()));
  }
  // Only bad() is an error here, because eof and fail after the last short read are the normal
  // end.
  if (f.bad()) return Error::FromErrno(errno, "read " + path);
  return text;
}

// The option values as parsed.
struct Options {
  // Each field is bound to one flag by defineOptions and holds the parsed value or the default.
  std::string coord, authkey, state, socket, hostname, role, advertiseRoutes, tags, stun;
  uint64_t port = 0;
  bool acceptRoutes = false, enableNAT = false, magicDNS = true, killSwitch = true;
  std::string dnsAddr, splitTunnel, tunnelDNS, gui, verifyKey, verifyPQKey, relay;
  bool discoProbe = false, forceRelay = false;
  std::string coordTransport, coordFrontDoor;
};

// Several defaults are read from the environment when the flag is defined, so a flag given on the
// command line overrides the variable, which overrides the built-in default.
void defineOptions(FlagSet& fs, Options& o, const Getenv& getenv, const std::string& hostname) {
  fs.StringVar(&o.coord, "coord", envOr(getenv, "QUORVALEN_COORD", kDefaultCoordURL),
               "coord base URL");
  // Its environment default is applied after parsing, so the usage never shows the key.
  fs.StringVar(&o.authkey, "authkey", "", "auth key presented to coord");
  fs.StringVar(&o.state, "state", defaultStateDir(getenv), "state directory");
  // Empty means RunMain falls back to daemon::DefaultSocketPath.
  fs.StringVar(&o.socket, "socket", "", "");
  fs.StringVar(&o.hostname, "hostname", hostname, "device name advertised to the mesh");
  // Parsed as 64 bits so that values above 65535 reach the range check in RunMain rather than
  // wrapping.
  fs.UintVar(&o.port, "port", 0, "WireGuard listen port (0 = stable per-device port)");
  fs.StringVar(&o.role, "role", "plain", "node role: plain | exit | subnet-router");
  fs.StringVar(&o.advertiseRoutes, "advertise-routes", "",
               "comma-separated CIDRs to advertise (subnet-router)");
  fs.StringVar(&o.tags, "tags", "", "comma-separated ACL tags for this device (e.g. tag:server)");
  fs.StringVar(&o.stun, "stun", envOr(getenv, "QUORVALEN_STUN", kDefaultSTUNServer),
               "STUN server for public-endpoint discovery (host:port)");
  fs.BoolVar(&o.acceptRoutes, "accept-routes", false,
             "accept subnet routes advertised by subnet-router peers");
  fs.BoolVar(&o.enableNAT, "enable-nat", false,
             "exit node: forward + masquerade mesh traffic to the internet (Linux/macOS, root)");
  fs.StringVar(&o.dnsAddr, "dns-addr", "",
               "bind the DododADA server on this address, e.g. 100.100.100.100:53");
  fs.BoolVar(&o.magicDNS, "magic-dns", true,
             "run DododADA on loopback and install it as the system resolver (mesh names + "
             "upstream forwarding)");
  fs.StringVar(&o.splitTunnel, "split-tunnel", "",
               "path to a JSON split-tunnel ruleset (direct/tunnel/block by domain/CIDR/GeoIP)");
  fs.BoolVar(&o.killSwitch, "kill-switch", true,
             "fail closed (block non-tunnel traffic) while an exit is active");
  fs.StringVar(&o.tunnelDNS, "tunnel-dns", "",
               "UDP resolver host[:port] used while an exit is active (prevents DNS leaks; "
               "requires -magic-dns)");
  fs.StringVar(&o.gui, "gui", "",
               "serve the local web GUI on this loopback address, e.g. 127.0.0.1:8088");
  fs.StringVar(&o.verifyKey, "verify-key", envOr(getenv, "QUORVALEN_VERIFY_KEY", ""),
               "base64 key-authority public key; drop peers whose credential fails to verify "
               "(§5)");
  fs.StringVar(&o.verifyPQKey, "verify-pq-key", envOr(getenv, "QUORVALEN_VERIFY_PQ_KEY", ""),
               "base64 ML-DSA-65 authority public key; required with -verify-key");
  fs.StringVar(&o.relay, "relay", envOr(getenv, "QUORVALEN_RELAY", ""),
               "quorvalen-relay address (host:port) for the fallback WireGuard transport when "
               "peers can't connect directly");
  fs.BoolVar(&o.discoProbe, "disco-probe", false,
             "advertise out-of-band disco endpoints for relay->direct upgrade probing "
             "(experimental, off by default)");
  fs.BoolVar(&o.forceRelay, "force-relay", false,
             "route all peer traffic through the relay (not just as a fallback)");
  fs.StringVar(&o.coordTransport, "coord-transport", envOr(getenv, "QUORVALEN_COORD_TRANSPORT", ""),
               "carry the coordinator connection inside a camouflage transport (\"wss\") for "
               "censored networks; empty = plain HTTPS");
  fs.StringVar(&o.coordFrontDoor, "coord-front-door",
               envOr(getenv, "QUORVALEN_COORD_FRONT_DOOR", ""),
               "host:port the -coord-transport dials (CDN edge / front door); default is the "
               "coordinator host on :443");
}

// Everything the running program keeps; the local API tasks share it, so nothing they use goes
// away under them while the process lives on.
struct Program {
  // RunMain builds tools from real, and keeping both in one shared Program ties their lifetimes to
  // the server threads that hold it.
  proc::RealRunner real;
  std::shared_ptr<proc::ToolRunner> tools;
  std::shared_ptr<daemon::Daemon> daemon;
  std::unique_ptr<daemon::LocalAPI> api;
};

}  // namespace

// Splits on commas, trims Unicode space from each piece and drops empty pieces. For example, " a,
// ,b," gives {"a","b"}, and blank input gives an empty vector.
std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  if (TrimUnicodeSpace(s).empty()) return out;
  for (;;) {
    const size_t comma = s.find(',');
    const std::string_view piece = TrimUnicodeSpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // The last piece has no comma, and substr with npos takes the rest of s.
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// With HOME=/Users/x the result is "/Users/x/Library/Application Support/quorvalen". Without HOME
// it is TMPDIR, or /tmp, plus "quorvalen", with redundant separators removed by lexically_normal.
std::string defaultStateDir(const Getenv& getenv) {
  namespace fs = std::filesystem;
  const char* home = getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return (fs::path(home) / "Library" / "Application Support" / "quorvalen")
        .lexically_normal()
        .string();
  }
  return (fs::path(envOr(getenv, "TMPDIR", "/tmp")) / "quorvalen").lexically_normal().string();
}

// Returns 0 after -help or a clean stop, 2 for a bad command line, and 1 for any setup or daemon
// failure.
int RunMain(const std::vector<std::string>& argv, MainDeps deps) {
  // The defaults and the options.
  const std::string program = argv.empty() ? std::string("quorvalend") : argv.front();
  // With no hostname dependency the -hostname default is empty.
  const std::string hostname = deps.hostname ? deps.hostname() : std::string();
  FlagSet fs(program, ErrorHandling::kContinueOnError);
  fs.SetOutput(*deps.usage_out);
  Options o;
  defineOptions(fs, o, deps.getenv, hostname);

  // The command line.
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  // kContinueOnError makes Parse return the error instead of exiting, and the flush puts the usage
  // text out before the status is returned.
  if (Error err = fs.Parse(args); !err.ok()) {
    deps.usage_out->flush();
    return err.Is(ErrHelp()) ? 0 : 2;
  }
  // An explicit -authkey, even an empty one, wins, and the variable is used only when the flag is
  // absent.
  if (!fs.IsSet("authkey")) o.authkey = envOr(deps.getenv, "QUORVALEN_AUTHKEY", "");

  // The tunnel resolver's default.
  if (!fs.IsSet("tunnel-dns")) o.tunnelDNS = o.magicDNS ? std::string(kDefaultTunnelDNS) : "";

  // The logger.
  auto logger = std::make_shared<log::Logger>(
      deps.log_sink,
      log::Options{.level = log::Level::kInfo, .clock = deps.log_clock, .utc_offset = {}});

  // Every step below needs root (the tunnel, the packet filter, the resolver, the state
  // directory); failing later would name some tool's error instead of the cause.
  if (deps.is_root && !deps.is_root()) {
    // Reached only when an is_root check is supplied and reports false, because without one the
    // check is skipped.
    logger->Error("quorvalend must run as root");
    return 1;
  }

  // The WireGuard port's range.
  if (o.port > 65535) {
    // 65535 passes and 65536 is refused, which keeps the uint16_t cast below lossless.
    logger->Error("-port must be between 0 and 65535", {{"port", o.port}});
    return 1;
  }

  // The kill switch (never on an exit node), the advertised routes and the requested tags.
  const bool killSwitch = o.killSwitch && o.role != types::kRoleExit;
  // An empty -advertise-routes gives no routes.
  std::vector<std::string> routes = splitCSV(o.advertiseRoutes);
  std::vector<std::string> tags = splitCSV(o.tags);
  if (!tags.empty()) {
    logger->Warn(
        "client -tags are requests only; the coord accepts ACL tags solely from the enrolling "
        "authkey or identity provider",
        {{"tags", listText(tags)}});
  }

  // The split-tunnel rules.
  std::shared_ptr<const routing::Engine> splitTunnel;
  // A read or parse failure stops startup with status 1 before anything is built.
  if (!o.splitTunnel.empty()) {
    auto text = readSplitTunnelFile(o.splitTunnel);
    if (!text.ok()) {
      logger->Error("read split-tunnel rules", {log::Err(text.error())});
      return 1;
    }
    auto rules = routing::Parse(*text);
    if (!rules.ok()) {
      logger->Error("parse split-tunnel rules", {log::Err(rules.error())});
      return 1;
    }
    // Shared and const because the engine goes into the daemon config.
    splitTunnel = std::make_shared<const routing::Engine>(std::move(*rules));
    logger->Info("split-tunnel enabled", {{"path", o.splitTunnel},
                                          {"direct", splitTunnel->DirectPrefixes().size()},
                                          {"block", splitTunnel->BlockPrefixes().size()}});
  }

  // The tunnel resolver: a resolver URL is refused whatever the letter case of its scheme.
  if (!o.tunnelDNS.empty()) {
    if (hasPrefixFold(o.tunnelDNS, "http://") || hasPrefixFold(o.tunnelDNS, "https://")) {
      logger->Error(
          "-tunnel-dns must be a plain UDP resolver host[:port]; DoH URLs are not supported yet");
      return 1;
    }
    // The default tunnel resolver is empty when magic DNS is off, so only an explicit -tunnel-dns
    // with -magic-dns=false and no -dns-addr reaches this error.
    if (o.dnsAddr.empty() && !o.magicDNS) {
      logger->Error(
          "-tunnel-dns requires -magic-dns (or -dns-addr) so a resolver can redirect DNS through "
          "the tunnel");
      return 1;
    }
  }

  // The authority keys.
  std::optional<crypto::Ed25519PublicKey> verifyKey;
  if (!o.verifyKey.empty()) {
    auto k = sign::ParsePublicKey(o.verifyKey);
    if (!k.ok()) {
      logger->Error("parse -verify-key", {log::Err(k.error())});
      return 1;
    }
    verifyKey = *k;
    logger->Info("peer credential verification enabled");
  }
  std::optional<pq::MlDsa65PublicKey> verifyPQKey;
  if (!o.verifyPQKey.empty()) {
    auto k = sign::ParsePQPublicKey(o.verifyPQKey);
    if (!k.ok()) {
      logger->Error("parse -verify-pq-key", {log::Err(k.error())});
      return 1;
    }
    verifyPQKey = *k;
  }
  // A classical key alone is accepted with this warning, and a post-quantum key alone is accepted
  // without one.
  if (verifyKey && !verifyPQKey) {
    logger->Warn("ML-DSA authority verification is not configured; add -verify-pq-key");
  }

  // The local API's socket.
  const std::string socketPath =
      !o.socket.empty() ? o.socket : daemon::DefaultSocketPath(deps.getenv);

  // The engine and the kill switch: one runner serves the engine, the kill switch and the daemon.
  auto prog = std::make_shared<Program>();
  // One runner, rooted at tool_root, goes to the engine, the enforcer and, through cfg.tools, the
  // daemon.
  prog->tools = std::make_shared<proc::ToolRunner>(deps.tool_root, prog->real);
  std::shared_ptr<wgengine::Engine> engine = deps.new_engine(logger, *prog->tools);
  // The enforcer's run directory is /var/run resolved under tool_root.
  std::shared_ptr<netguard::Enforcer> enforcer =
      deps.new_enforcer(logger, *prog->tools, proc::ToolPath(deps.tool_root, "/var/run"));

  // The daemon.
  daemon::Config cfg;
  cfg.CoordURL = o.coord;
  cfg.AuthKey = o.authkey;
  cfg.StateDir = o.state;
  cfg.Hostname = o.hostname;
  cfg.ListenPort = static_cast<uint16_t>(o.port);
  cfg.Role = o.role;
  cfg.AdvertiseRoutes = std::move(routes);
  cfg.Tags = std::move(tags);
  cfg.STUNAddr = o.stun;
  cfg.KillSwitch = killSwitch;
  cfg.AcceptRoutes = o.acceptRoutes;
  cfg.EnableNAT = o.enableNAT;
  // An explicit -dns-addr wins. Otherwise magic DNS selects kDefaultDNSAddr, and with both off the
  // field is empty.
  cfg.DNSAddr = !o.dnsAddr.empty() ? o.dnsAddr : o.magicDNS ? std::string(kDefaultDNSAddr) : "";
  cfg.ManageResolv = o.magicDNS;
  // Set true whatever the flags, since -disco-probe only feeds EnableDiscoProbe.
  cfg.DisableDisco = true;
  cfg.SplitTunnel = std::move(splitTunnel);
  cfg.VerifyKey = verifyKey;
  cfg.VerifyPQKey = verifyPQKey;
  // Set true whatever the flags.
  cfg.RequirePQC = true;
  cfg.TunnelDNS = o.tunnelDNS;
  cfg.RelayAddr = o.relay;
  cfg.ForceRelay = o.forceRelay;
  cfg.EnableDiscoProbe = o.discoProbe;
  cfg.CoordTransport = o.coordTransport;
  cfg.CoordFrontDoor = o.coordFrontDoor;
  cfg.Engine = std::move(engine);
  cfg.Enforcer = std::move(enforcer);
  cfg.Logger = logger;
  cfg.tools = prog->tools;
  // The hook sees the config after every option is applied, so it gets the last word.
  if (deps.complete_config) deps.complete_config(cfg);
  // A failure here returns 1 before any server thread exists.
  auto d = daemon::New(std::move(cfg));
  if (!d.ok()) {
    logger->Error("init failed", {log::Err(d.error())});
    return 1;
  }
  prog->daemon = std::move(*d);

  // The start line.
  logger->Info(
      "quorvalend starting",
      {{"pubkey", prog->daemon->PublicKey().String()}, {"state", o.state}, {"socket", socketPath}});

  // The run context.
  RunContext run = deps.run_context();

  // The local API and the web GUI: the servers stop with the run context, or once the daemon has
  // stopped, and are joined before the program returns; a failing one leaves the daemon running.
  prog->api = std::make_unique<daemon::LocalAPI>(daemon::NewLocalAPI(*prog->daemon, socketPath));
  // The destructor cancels stop and then joins every thread, so every return from here on,
  // including the daemon error path, ends and joins the servers first.
  struct Servers {
    CancelContext stop;
    std::vector<std::thread> threads;
    ~Servers() {
      stop.cancel();
      for (std::thread& t : threads) t.join();
    }
  } servers{WithCancel(run.ctx), {}};
  // The lambda holds its own copy of prog, so the API and the daemon outlive the thread. A Serve
  // error is only logged.
  servers.threads.emplace_back([prog, logger, ctx = servers.stop.ctx] {
    if (Error err = prog->api->Serve(ctx); !err.ok()) {
      logger->Error("local API exited", {log::Err(err)});
    }
  });
  if (!o.gui.empty()) {
    logger->Info("web GUI enabled", {{"url", "http://" + o.gui}});
    servers.threads.emplace_back([prog, logger, ctx = servers.stop.ctx, addr = o.gui] {
      if (Error err = prog->api->ServeGUI(ctx, addr); !err.ok()) {
        logger->Error("GUI server exited", {log::Err(err)});
      }
    });
  }

  // The node, until the run context ends.
  if (Error err = prog->daemon->Run(run.ctx); !err.ok() && !err.IsCanceled()) {
    // A canceled error counts as the normal stop. Any other error returns 1 without calling
    // release.
    logger->Error("daemon exited", {log::Err(err)});
    return 1;
  }

  // A clean stop gives the stop signals their default handling back.
  if (run.release) run.release();
  return 0;
}

namespace {

// The write end of the signal pipe while handlers are installed, else -1.
std::atomic<int> gSignalFd{-1};

// Uses only an atomic load, write and errno, which are safe inside a signal handler. errno is
// restored because the interrupted code may read it.
extern "C" void onStopSignal(int) {
  const int saved = errno;
  const int fd = gSignalFd.load();
  if (fd >= 0) {
    const char b = 1;
    // Writes byte 1, which the watcher treats as a stop request, and the result is deliberately
    // ignored.
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

// The watcher starts and gSignalFd is stored before the handlers are installed, so the first
// signal already finds a pipe and a reader.
RunContext SignalRunContext() {
  CancelContext cc = WithCancel(Background());
  int fds[2];
  // O_CLOEXEC keeps the pipe out of the tools the daemon starts.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Without the pipe the signals keep their default action, which still ends the process.
    return RunContext{cc.ctx, [] {}};
  }
  // A full pipe already holds a wake-up; the handler must never block.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const int rfd = fds[0], wfd = fds[1];
  // Reads one byte at a time. A 1 cancels and keeps looping, so repeated signals are harmless,
  // while a 0 byte, EOF or a read error ends the thread.
  auto watcher = std::make_shared<std::thread>([rfd, cancel = cc.cancel] {
    for (;;) {
      char b = 0;
      const ssize_t n = ::read(rfd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // released
      cancel();
    }
  });
  // Must come before sigaction, since a handler that sees -1 drops the signal.
  gSignalFd.store(wfd);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // The defaults are restored and gSignalFd is cleared before the pipe is touched, so no handler
  // writes to it while it is being shut down. The 0 byte then ends the watcher, and it is joined
  // before both ends are closed.
  return RunContext{cc.ctx, [watcher, rfd, wfd] {
                      struct sigaction dfl {};
                      dfl.sa_handler = SIG_DFL;
                      sigemptyset(&dfl.sa_mask);
                      ::sigaction(SIGINT, &dfl, nullptr);
                      ::sigaction(SIGTERM, &dfl, nullptr);
                      gSignalFd.store(-1);
                      const char stop = 0;
                      // Retries only on EINTR.
                      while (::write(wfd, &stop, 1) < 0 && errno == EINTR) {
                      }
                      if (watcher->joinable()) watcher->join();
                      ::close(wfd);
                      ::close(rfd);
                    }};
}

MainDeps RealDeps() {
  MainDeps deps;
  deps.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  deps.hostname = [] {
    char buf[256] = {};
    // A zeroed buffer and a size one short keep the result NUL-terminated even if the name is
    // truncated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  };
  // Root means effective uid 0.
  deps.is_root = [] { return ::geteuid() == 0; };
  deps.usage_out = &std::cerr;
  deps.log_sink = std::make_shared<log::FdSink>(STDERR_FILENO);
  deps.log_clock = &RealClock();
#if defined(__APPLE__)
  // On macOS, tools are resolved from the real root.
  deps.tool_root = "/";
#else
  // The build's folder of stand-ins, which refuse to act in the host's namespace.
  deps.tool_root = envOr(deps.getenv, "QV_TOOL_ROOT", QV_LINUX_TOOL_ROOT);
#endif
  // The engine is built on the shared tool runner that RunMain passes in.
  deps.new_engine = [](std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools) {
    return std::shared_ptr<wgengine::Engine>(wgengine::New(std::move(logger), tools));
  };
  deps.new_enforcer = [](std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools,
                         std::string run_dir) {
    return std::shared_ptr<netguard::Enforcer>(
        netguard::NewEnforcer(std::move(logger), tools, std::move(run_dir)));
  };
  // In real runs SIGINT or SIGTERM ends the run context.
  deps.run_context = SignalRunContext;
  return deps;
}

}  // namespace qv::quorvalend
