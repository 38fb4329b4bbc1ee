/*
 * Manages Linux network namespaces for tests by driving the ip tool, and runs code inside one on a
 * dedicated thread. Create checks the machine, clears namespaces left by dead processes and adds a
 * uniquely named one. It then starts a thread that setns into it and serves a job queue that Do
 * fills and waits on. The destructor stops child processes, then the thread, then deletes the
 * namespace; Veth and MakeRoutedPair build topologies through Ip calls.
 */
#include "test/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <filesystem>
#include <future>

#include "platform/base/bytes.h"
#include "platform/proc/command.h"

namespace qv::testsupport {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "qvt-";
constexpr const char* kNetnsDir = "/var/run/netns";
// Bounds every ip or nft run; they answer in milliseconds unless something is badly wrong.
constexpr Duration kToolLimit = std::chrono::seconds(10);

std::string IpPath() { return SystemTool("ip"); }

Result<std::string> RunTool(const std::string& path, std::vector<std::string> args,
                            std::optional<std::string> input = std::nullopt,
                            Duration limit = kToolLimit) {
  proc::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.input = std::move(input);
  cmd.timeout = limit;
  auto out = proc::Run(Background(), cmd);
  if (!out.ok()) return out.error();
  return out->output;
}

// Deletes qvt-<pid>-... namespaces whose process is gone (a test that crashed or was killed).
void RemoveStale() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // Skips the four characters of kPrefix; from_chars then reads the pid and stops at the
    // following '-'.
    std::string_view rest = std::string_view(name).substr(4);
    int pid = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || end == rest.data() || pid <= 0) continue;
    if (pid == ::getpid()) continue;
    // Signal 0 only probes: success or an error other than ESRCH (such as EPERM for another user's
    // process) means the pid still exists, so only ESRCH leads to deletion.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)RunTool(IpPath(), {"netns", "del", name});
  }
}

std::atomic<int> g_counter{0};

}  // namespace

std::string NetnsUnavailableReason() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (IpPath().empty()) return "the ip tool (iproute2) is not installed";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  // The ip netns probe runs once per process and its answer is cached; the checks above run on
  // every call.
  static const std::string probe = [] {
    auto out = RunTool(IpPath(), {"netns", "list"});
    return out.ok() ? std::string() : "ip netns is refused here: " + out.error().message();
  }();
  return probe;
}

Netns::Netns(std::string name) : name_(std::move(name)) {}

Result<std::unique_ptr<Netns>> Netns::Create(const std::string& tag) {
  std::string reason = NetnsUnavailableReason();
  if (!reason.empty()) return Error::New(reason);
  RemoveStale();
  // For example qvt-1234-0-mac; the atomic counter keeps names distinct when one process creates
  // namespaces from several threads.
  std::string name = StrCat(kPrefix, ::getpid(), "-", g_counter.fetch_add(1), "-", tag);
  auto added = RunTool(IpPath(), {"netns", "add", name});
  if (!added.ok()) return Wrap(added.error(), "netns: add " + name);
  std::unique_ptr<Netns> ns(new Netns(name));
  // When StartThread fails it has already deleted the namespace; a failure after this point
  // destroys ns, whose destructor deletes it.
  QV_RETURN_IF_ERROR(ns->StartThread());
  auto lo = ns->Ip({"link", "set", "lo", "up"});
  if (!lo.ok()) return lo.error();
  return ns;
}

Error Netns::StartThread() {
  std::promise<Error> entered;
  auto ready = entered.get_future();
  // entered is captured by reference, which holds because StartThread blocks on ready until the
  // thread sets it, and the thread never touches it afterwards.
  thread_ = std::thread([this, &entered] {
    std::string path = std::string(kNetnsDir) + "/" + name_;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      entered.set_value(Error::FromErrno(errno, "open " + path));
      return;
    }
    int r = ::setns(fd, CLONE_NEWNET);
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    if (r != 0) {
      entered.set_value(Error::FromErrno(err, "setns " + name_));
      return;
    }
    entered.set_value(Error());
    qv::UniqueLock lock(mu_);
    for (;;) {
      // The loop drains every queued job before honouring stop_, and exits only once the queue is
      // empty.
      cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while a job runs, so Do can queue more work and the destructor can
      // set stop_ meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  });
  Error e = ready.get();
  if (!e.ok()) {
    thread_.join();
    (void)RunTool(IpPath(), {"netns", "del", name_});
    // Clearing name_ keeps the destructor from deleting the namespace again; thread_ is already
    // joined, so it skips the stop step too.
    name_.clear();
  }
  return e;
}

Netns::~Netns() {
  // Children first (each PeerProcess kills its process group and reaps it), then the thread,
  // then the namespace, so nothing keeps it alive.
  procs_.clear();
  if (thread_.joinable()) {
    {
      qv::MutexLock lock(mu_);
      // stop_ is set under mu_ so the thread cannot miss it between checking its predicate and
      // waiting.
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  if (!name_.empty()) (void)RunTool(IpPath(), {"netns", "del", name_});
}

Result<std::string> Netns::Run(const std::string& path, const std::vector<std::string>& args,
                               Duration limit) {
  // The program runs under ip netns exec, so it sees the namespace's network while ip itself
  // starts on the host.
  std::vector<std::string> full = {"netns", "exec", name_, path};
  full.insert(full.end(), args.begin(), args.end());
  return RunTool(IpPath(), std::move(full), std::nullopt, limit);
}

Result<std::string> Netns::Ip(const std::vector<std::string>& args) {
  // ip -n applies this one command to the namespace without involving the Do thread.
  std::vector<std::string> full = {"-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return RunTool(IpPath(), std::move(full));
}

PeerProcess& Netns::Start(const std::string& path, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.path = IpPath();
  cmd.args = {"netns", "exec", name_, path};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // Each PeerProcess sits behind a unique_ptr, so the returned reference stays valid as procs_
  // grows, until the Netns is destroyed.
  procs_.push_back(std::make_unique<PeerProcess>(std::move(cmd)));
  return *procs_.back();
}

void Netns::Do(const std::function<void()>& fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    qv::MutexLock lock(mu_);
    // The job captures fn and done by reference, which holds because Do waits for it below.
    // Calling Do from inside fn would wait on its own thread and never return.
    queue_.push_back([&] {
      // An exception goes back to the caller instead of ending the namespace's thread.
      try {
        fn();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
  }
  cv_.notify_all();
  // Rethrows here any exception fn threw.
  finished.get();
}

Error Netns::EnableForwarding() {
  Error result;
  Do([&] {
    // Written from the namespace's own thread: /proc/sys/net belongs to the writer's namespace.
    int fd = ::open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Error::FromErrno(errno, "open ip_forward");
      return;
    }
    if (::write(fd, "1\n", 2) != 2) result = Error::FromErrno(errno, "write ip_forward");
    ::close(fd);
  });
  return result;
}

Error Netns::Nft(const std::string& ruleset) {
  std::string nft = SystemTool("nft");
  if (nft.empty()) return Error::New("netns: nft (nftables) is not installed");
  std::vector<std::string> full = {"netns", "exec", name_, nft, "-f", "-"};
  // The rule set reaches nft on standard input, which -f - reads.
  auto out = RunTool(IpPath(), std::move(full), ruleset);
  return out.ok() ? Error() : out.error();
}

Error Veth(Netns& a, const std::string& name_a, const std::vector<std::string>& addrs_a, Netns& b,
           const std::string& name_b, const std::vector<std::string>& addrs_b) {
  auto made =
      a.Ip({"link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns", b.name()});
  if (!made.ok()) return made.error();
  for (auto [ns, name, addrs] :
       {std::tuple{&a, &name_a, &addrs_a}, std::tuple{&b, &name_b, &addrs_b}}) {
    for (const auto& addr : *addrs) {
      std::vector<std::string> args = {"addr", "add", addr, "dev", *name};
      // IPv6 addresses (those containing ':') get nodad so they are usable at once instead of
      // waiting for duplicate address detection.
      if (addr.find(':') != std::string::npos) args.push_back("nodad");
      auto r = ns->Ip(args);
      // Returns at the first failure; whatever was made before stays until the namespaces go away.
      if (!r.ok()) return r.error();
    }
    auto up = ns->Ip({"link", "set", *name, "up"});
    if (!up.ok()) return up.error();
  }
  return Error();
}

Result<RoutedPair> MakeRoutedPair(const std::string& mac_veth, const std::string& router_veth,
                                  const std::string& tun) {
  RoutedPair p;
  auto mac = Netns::Create("mac");
  if (!mac.ok()) return mac.error();
  p.mac = std::move(*mac);
  auto router = Netns::Create("router");
  if (!router.ok()) return router.error();
  p.router = std::move(*router);
  Error e = Veth(*p.mac, mac_veth, {"192.168.50.2/24", "fd00:50::2/64"}, *p.router, router_veth,
                 {"192.168.50.1/24", "fd00:50::1/64"});
  // Any early return from here on destroys p, and with it both namespaces.
  if (!e.ok()) return e;
  auto made = p.mac->Ip({"tuntap", "add", "mode", "tun", "name", tun});
  if (!made.ok()) return made.error();
  // The default route points at router_veth's IPv4 address, so mac's traffic leaves through the
  // router namespace.
  auto route = p.mac->Ip({"route", "add", "default", "via", "192.168.50.1"});
  if (!route.ok()) return route.error();
  return p;
}

}  // namespace qv::testsupport
