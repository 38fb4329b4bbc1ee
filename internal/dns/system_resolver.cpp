#include "internal/dns/system_resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "internal/atomicfile/atomicfile.h"
#include "platform/base/ascii.h"
#include "platform/base/bytes.h"
#include "platform/base/quote.h"
#include "platform/json/codec.h"
#include "platform/net/ip.h"

namespace qv::dns {
namespace {

struct ResolverBackup {
  std::string service;
  std::vector<std::string> servers;
};

}  // namespace
}  // namespace qv::dns

template <>
struct qv::json::Codec<qv::dns::ResolverBackup> : qv::json::ObjectCodec<qv::dns::ResolverBackup> {
  static constexpr auto Fields() {
    return std::tuple{Field("service", &qv::dns::ResolverBackup::service),
                      Field("servers", &qv::dns::ResolverBackup::servers, kEmptyNotNull)};
  }
};

namespace qv::dns {
namespace {

// A backup holds a few addresses; anything much larger is not ours.
constexpr size_t kMaxBackupSize = 64 << 10;

// networksetup's exit status for parameters it does not take; for a service it does not know it
// also prints "<service> is not a recognized network service." on standard output.
constexpr int kNetworksetupInvalidParameters = 4;

bool IsSpace(char c) { return kSpaceTabCRLFVTab.find(c) != std::string_view::npos; }

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A resolver address a Mac tool printed, if it is one worth forwarding to.
bool UsableServer(std::string_view text) {
  auto ip = net::ParseAddr(text);
  return ip.ok() && !ip->IsLoopback() && !ip->IsUnspecified();
}

std::string UpstreamText(std::string_view addr) {
  if (addr.find(':') == std::string_view::npos) return StrCat(addr, ":53");
  return StrCat("[", addr, "]:53");
}

// Runs a tool whose standard output is read; its standard error is not part of the answer.
Result<std::string> ReadTool(proc::CommandRunner& tools, std::string_view path,
                             std::vector<std::string> args) {
  proc::Command cmd{.path = std::string(path), .args = std::move(args)};
  cmd.merge_stderr = false;
  auto out = tools.Run(Background(), cmd);
  if (!out.ok()) return out.error();
  return std::move(out->output);
}

// Runs a tool that only changes state; its output matters only in the error of a failure.
Error ChangeTool(proc::CommandRunner& tools, std::string_view path, std::vector<std::string> args) {
  proc::Command cmd{.path = std::string(path), .args = std::move(args)};
  auto out = tools.Run(Background(), cmd);
  return out.ok() ? Error() : out.error();
}

std::vector<std::string> SetArgs(const std::string& service,
                                 const std::vector<std::string>& servers) {
  std::vector<std::string> args = {"-setdnsservers", service};
  if (servers.empty()) {
    args.push_back("Empty");  // removes the manual servers
  } else {
    args.insert(args.end(), servers.begin(), servers.end());
  }
  return args;
}

// The servers as the log shows them: comma-separated, "Empty" for none.
std::string ServersText(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) out += (out.empty() ? "" : ",") + s;
  return out.empty() ? "Empty" : out;
}

Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::FromErrno(errno, "read " + path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxBackupSize) {
      ::close(fd);
      return Error::FromErrno(EFBIG, StrCat("read ", path));
    }
  }
  ::close(fd);
  return data;
}

// What a backup file holds: nothing (no file), a backup, or a reason it cannot be used.
struct LoadedBackup {
  bool present = false;
  ResolverBackup backup;
  Error malformed;   // present but not a backup we wrote
  Error unreadable;  // could not be read at all
};

LoadedBackup LoadBackup(const std::string& path) {
  LoadedBackup r;
  auto text = ReadSmallFile(path);
  if (!text.ok()) {
    if (text.error().IsErrno(ENOENT)) return r;
    r.present = true;
    // Too large to be ours: replaceable like any other malformed file. A read error is not,
    // since the file may still hold the user's servers.
    (text.error().IsErrno(EFBIG) ? r.malformed : r.unreadable) = text.error();
    return r;
  }
  r.present = true;
  auto b = json::Unmarshal<ResolverBackup>(*text);
  if (!b.ok()) {
    r.malformed = Wrap(b.error(), path);
    return r;
  }
  if (b->service.empty()) {
    r.malformed = Error::New(StrCat(path, ": no service"));
    return r;
  }
  for (const auto& s : b->servers) {
    if (!net::ParseAddr(s).ok()) {
      r.malformed = Error::New(StrCat(path, ": server ", Quote(s), " is not an IP address"));
      return r;
    }
  }
  r.backup = std::move(*b);
  return r;
}

}  // namespace

std::vector<std::string> parseDarwinDNSUpstreams(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (std::string_view line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() != 3 || !f[0].starts_with("nameserver[") || f[1] != ":") continue;
    if (!UsableServer(f[2]) || !seen.insert(f[2]).second) continue;
    out.push_back(UpstreamText(f[2]));
  }
  return out;
}

std::vector<std::string> parseDarwinDHCPDNS(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    if (line.find("domain_name_server") == std::string_view::npos) continue;
    size_t close = line.rfind('}');
    if (close == std::string_view::npos) continue;
    size_t open = line.find('{');
    if (open == std::string_view::npos || open > close) continue;
    std::string_view inner = line.substr(open + 1, close - open - 1);
    while (true) {
      size_t comma = inner.find(',');
      std::string_view piece = Trim(inner.substr(0, comma), kSpaceTabCRLFVTab);
      if (UsableServer(piece)) out.push_back(UpstreamText(piece));
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
    return out;
  }
  return out;
}

bool onlyLoopbackDNS(const std::vector<std::string>& list) {
  if (list.empty()) return false;
  for (const auto& entry : list) {
    auto ip = net::ParseAddr(Trim(entry, kSpaceTabCRLFVTab));
    if (!ip.ok() || !ip->IsLoopback()) return false;
  }
  return true;
}

resolvDarwin::resolvDarwin(proc::CommandRunner& tools, std::string state_dir,
                           std::shared_ptr<log::Logger> logger)
    : tools_(tools),
      state_dir_(std::move(state_dir)),
      log_(logger ? std::move(logger) : log::Logger::Stderr()) {}

std::string resolvDarwin::BackupPath() const {
  return StrCat(state_dir_, "/", kResolverBackupFile);
}

std::string resolvDarwin::defaultInterfaceDarwin() {
  auto out = ReadTool(tools_, kRoutePath, {"-n", "get", "default"});
  if (!out.ok()) return "";
  for (std::string_view line : Lines(*out)) {
    auto f = Fields(line);
    if (f.size() == 2 && f[0] == "interface:") return std::string(f[1]);
  }
  return "";
}

Result<std::string> resolvDarwin::primaryService() {
  std::string iface = defaultInterfaceDarwin();
  if (iface.empty()) return Error::New("no default interface");
  QV_ASSIGN_OR_RETURN(std::string order,
                      ReadTool(tools_, kNetworksetupPath, {"-listnetworkserviceorder"}));
  const std::string device = StrCat("Device: ", iface, ")");
  auto lines = Lines(order);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find(device) == std::string_view::npos) continue;
    std::string_view prev = Trim(lines[i - 1], kSpaceTabCRLFVTab);
    size_t paren = prev.find(") ");
    if (paren == std::string_view::npos) continue;
    return std::string(prev.substr(paren + 2));
  }
  return Error::New(StrCat("no service for interface ", iface));
}

std::vector<std::string> resolvDarwin::currentDNS(std::string_view service) {
  std::vector<std::string> out;
  auto text = ReadTool(tools_, kNetworksetupPath, {"-getdnsservers", std::string(service)});
  if (!text.ok()) return out;
  for (std::string_view line : Lines(*text)) {
    line = Trim(line, kSpaceTabCRLFVTab);
    if (line.empty() || line.starts_with("There aren't")) continue;
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> resolvDarwin::CurrentUpstreams() {
  auto dns = ReadTool(tools_, kScutilPath, {"--dns"});
  if (!dns.ok()) return {};
  if (auto ups = parseDarwinDNSUpstreams(*dns); !ups.empty()) return ups;
  // Only loopback resolvers: an earlier run may have left the service pointing at itself, so
  // the real upstreams are the ones DHCP handed out.
  auto service = primaryService();
  if (!service.ok() || !onlyLoopbackDNS(currentDNS(*service))) return {};
  auto packet = ReadTool(tools_, kIpconfigPath, {"getpacket", defaultInterfaceDarwin()});
  if (!packet.ok()) return {};
  auto ups = parseDarwinDHCPDNS(*packet);
  if (!ups.empty()) {
    recovered_backup_ = true;
    backup_.clear();
  }
  return ups;
}

Error resolvDarwin::FlushCache() {
  if (Error e = ChangeTool(tools_, kDscacheutilPath, {"-flushcache"}); !e.ok()) {
    return Wrap(e, "dscacheutil flush");
  }
  return Wrap(ChangeTool(tools_, kKillallPath, {"-HUP", "mDNSResponder"}), "mDNSResponder flush");
}

Error resolvDarwin::Install(std::string_view server) {
  auto ip = net::ParseAddr(server);
  // The server becomes an argument of networksetup, and a service pointed at nothing resolves
  // nothing.
  if (!ip.ok()) {
    return Error::New(StrCat("dns: resolver server ", Quote(server), " is not an IP address"));
  }
  if (ip->IsUnspecified()) {
    return Error::New(StrCat("dns: resolver server ", Quote(server), " is unspecified"));
  }

  QV_ASSIGN_OR_RETURN(std::string service, primaryService());
  service_ = service;

  // A backup still on disk is the service's state from before any takeover: reading the
  // servers now could find our own address.
  LoadedBackup left = LoadBackup(BackupPath());
  if (!left.unreadable.ok()) return Wrap(left.unreadable, "dns: read resolver backup");
  const bool keep_file = left.present && left.malformed.ok();
  if (keep_file) {
    if (left.backup.service != service) {
      return Error::New(
          StrCat("dns: resolver backup of service ", Quote(left.backup.service), " not restored"));
    }
    backup_ = left.backup.servers;
  } else {
    if (!left.malformed.ok()) {
      log_->Warn("replacing an unreadable resolver backup", {log::Err(left.malformed)});
    }
    if (!recovered_backup_) {
      // Unlike currentDNS, a failed or unexpected answer stops here: taken as "no servers" it
      // would make Restore wipe the user's servers.
      auto text = ReadTool(tools_, kNetworksetupPath, {"-getdnsservers", service});
      if (!text.ok()) return Wrap(text.error(), "networksetup get dns");
      std::vector<std::string> servers;
      for (std::string_view line : Lines(*text)) {
        line = Trim(line, kSpaceTabCRLFVTab);
        if (line.empty() || line.starts_with("There aren't")) continue;
        if (!net::ParseAddr(line).ok()) {
          return Error::New(StrCat("networksetup get dns: unexpected line ", Quote(line)));
        }
        servers.emplace_back(line);
      }
      backup_ = std::move(servers);
    }
    ResolverBackup file{service, backup_};
    if (Error e = atomicfile::WriteFile(BackupPath(), json::Marshal(file)); !e.ok()) {
      return Wrap(e, "dns: write resolver backup");
    }
  }

  if (Error e =
          ChangeTool(tools_, kNetworksetupPath, {"-setdnsservers", service, std::string(server)});
      !e.ok()) {
    return Wrap(e, "networksetup set dns");
  }
  taken_ = true;
  return FlushCache();
}

Error resolvDarwin::Restore() {
  if (!taken_) return Error();
  taken_ = false;
  QV_RETURN_IF_ERROR(ChangeTool(tools_, kNetworksetupPath, SetArgs(service_, backup_)));
  RemoveBackup();
  return FlushCache();
}

void resolvDarwin::RemoveBackup() {
  const std::string path = BackupPath();
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  Error e = Error::FromErrno(errno, "remove " + path);
  log_->Warn("could not remove the resolver backup", {log::Err(e)});
}

void resolvDarwin::restoreLeftBackup() {
  LoadedBackup left = LoadBackup(BackupPath());
  if (!left.present) return;
  if (!left.unreadable.ok() || !left.malformed.ok()) {
    log_->Warn("resolver backup left by an earlier run is unusable",
               {log::Err(left.unreadable.ok() ? left.malformed : left.unreadable)});
    return;
  }
  const ResolverBackup& b = left.backup;
  proc::Command cmd{.path = std::string(kNetworksetupPath), .args = SetArgs(b.service, b.servers)};
  cmd.check_exit = false;
  auto out = tools_.Run(Background(), cmd);
  if (out.ok() && out->exit_code == kNetworksetupInvalidParameters) {
    // The backup's addresses were checked when it was loaded, so the service is what networksetup
    // does not take: it is gone (an adapter removed, a service renamed or deleted). Nothing is
    // left to hand the servers back to, and a kept backup would refuse every Install.
    log_->Warn(
        "dropping the resolver backup left by an earlier run: its network service no longer "
        "exists",
        {{"service", b.service},
         {"servers", ServersText(b.servers)},
         log::Err(proc::ExitError(cmd, *out))});
    RemoveBackup();
    return;
  }
  Error e = !out.ok() ? out.error() : out->exit_code != 0 ? proc::ExitError(cmd, *out) : Error();
  if (!e.ok()) {
    log_->Error("could not restore the resolver settings left by an earlier run",
                {{"service", b.service}, log::Err(e)});
    return;
  }
  if (Error flush = FlushCache(); !flush.ok()) {
    log_->Warn("DNS cache flush after restoring resolver settings failed", {log::Err(flush)});
  }
  RemoveBackup();
  log_->Info("restored resolver settings left by an earlier run",
             {{"service", b.service}, {"servers", ServersText(b.servers)}});
}

std::unique_ptr<SystemResolver> NewSystemResolver(proc::CommandRunner& tools, std::string state_dir,
                                                  std::shared_ptr<log::Logger> logger) {
  auto r = std::make_unique<resolvDarwin>(tools, std::move(state_dir), std::move(logger));
  r->restoreLeftBackup();
  return r;
}

}  // namespace qv::dns
