// The system resolver on a Mac: reads the host's upstream resolvers, points the primary network
// service's DNS servers at the mesh name server, hands them back and flushes the system's DNS
// caches, all through the macOS tools run by their paths through the caller's runner.
//
// The servers a service had before are kept in <state dir>/resolver-backup.json while the
// service points at the mesh server, so a daemon that dies before Restore loses nothing: the
// next resolver made on that state directory puts them back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/proc/runner.h"

namespace qv::dns {

inline constexpr std::string_view kScutilPath = "/usr/sbin/scutil";
inline constexpr std::string_view kRoutePath = "/sbin/route";
inline constexpr std::string_view kNetworksetupPath = "/usr/sbin/networksetup";
inline constexpr std::string_view kIpconfigPath = "/usr/sbin/ipconfig";
inline constexpr std::string_view kDscacheutilPath = "/usr/bin/dscacheutil";
inline constexpr std::string_view kKillallPath = "/usr/bin/killall";

// The backup's file name in the state directory.
inline constexpr std::string_view kResolverBackupFile = "resolver-backup.json";

// Calls must not overlap; the implementation has no lock.
class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // The host's upstream resolvers as "addr:53" / "[addr]:53" texts; empty when none are found.
  virtual std::vector<std::string> CurrentUpstreams() = 0;
  virtual Error FlushCache() = 0;
  // Points the primary service at server, an IP address without a port.
  virtual Error Install(std::string_view server) = 0;
  // Hands the service Install changed back its earlier servers; nothing when it changed none.
  virtual Error Restore() = 0;
};

// Upstream texts from `scutil --dns`: every "nameserver[N] : addr" line of every section, in
// order, de-duplicated; loopback, unspecified and unparsable addresses are skipped.
std::vector<std::string> parseDarwinDNSUpstreams(std::string_view text);
// Upstream texts from the braces of the first domain_name_server line of `ipconfig getpacket`.
std::vector<std::string> parseDarwinDHCPDNS(std::string_view text);
// True for a non-empty list of loopback addresses only.
bool onlyLoopbackDNS(const std::vector<std::string>& list);

class resolvDarwin final : public SystemResolver {
 public:
  resolvDarwin(proc::CommandRunner& tools, std::string state_dir,
               std::shared_ptr<log::Logger> logger);

  std::vector<std::string> CurrentUpstreams() override;
  Error FlushCache() override;
  Error Install(std::string_view server) override;
  Error Restore() override;

  // The service of the default route's interface.
  Result<std::string> primaryService();
  // The default route's interface, "" when there is none or it cannot be read.
  std::string defaultInterfaceDarwin();
  // The service's manual DNS server lines; empty when it has none or they cannot be read.
  std::vector<std::string> currentDNS(std::string_view service);

  // Puts back the servers of a backup file left by an earlier run and removes it.
  void restoreLeftBackup();

  const std::string& service() const { return service_; }
  const std::vector<std::string>& backup() const { return backup_; }
  bool recoveredBackup() const { return recovered_backup_; }
  bool taken() const { return taken_; }

 private:
  std::string BackupPath() const;
  void RemoveBackup();

  proc::CommandRunner& tools_;
  std::string state_dir_;
  std::shared_ptr<log::Logger> log_;

  std::string service_;
  std::vector<std::string> backup_;
  bool recovered_backup_ = false;
  bool taken_ = false;
};

// A resolver over tools (which must outlive it) keeping its backup in state_dir. A backup left
// there by an earlier run is restored at once (and logged), or dropped with a warning when
// networksetup no longer knows its service; a null logger is standard error's.
std::unique_ptr<SystemResolver> NewSystemResolver(proc::CommandRunner& tools, std::string state_dir,
                                                  std::shared_ptr<log::Logger> logger);

}  // namespace qv::dns
