// Exit-node NAT: IPv4 forwarding on, and a pf main rule set that translates the mesh range to
// the uplink's address. The tools run by their macOS paths through the caller's runner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/proc/runner.h"

namespace qv::exitstack {

inline constexpr std::string_view kSysctlPath = "/usr/sbin/sysctl";
inline constexpr std::string_view kRoutePath = "/sbin/route";
inline constexpr std::string_view kPfctlPath = "/sbin/pfctl";

class NAT {
 public:
  virtual ~NAT() = default;
  virtual void Disable() = 0;
  virtual Error Enable(std::string_view meshCIDR, std::string_view tunnelInterface) = 0;
};

// The seven-line rule set for the uplink and the mesh range.
std::string natRules(std::string_view uplink, std::string_view meshCIDR);

class darwinNAT final : public NAT {
 public:
  darwinNAT(std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools);
  // Only logs: the rule set stays loaded, so a later Enable never races a pf reload.
  void Disable() override;
  Error Enable(std::string_view meshCIDR, std::string_view tunnelInterface) override;

  Result<std::string> defaultUplink();
  // Run a tool (the second with input on standard input); a failure reads
  // "<name> [<args>]: <run error>: <combined output>".
  Error sh(std::string_view program, const std::vector<std::string>& args);
  Error shStdin(const std::string& input, std::string_view program,
                const std::vector<std::string>& args);

  const std::string& uplink() const { return uplink_; }

 private:
  std::shared_ptr<log::Logger> log_;
  proc::CommandRunner& tools_;
  std::string uplink_;
};

// tools must outlive the NAT; a null logger is the process's default (standard error).
std::unique_ptr<NAT> New(std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools);

}  // namespace qv::exitstack
