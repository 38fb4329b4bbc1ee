// sysctl as exit NAT runs it: -w net.inet.ip.forwarding=0|1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/bytes.h"
#include "platform/macos/resolver_layout.h"
#include "platform/macos/tools.h"

namespace qv::macos {

// Checks and carries out the one sysctl call exit NAT makes, -w net.inet.ip.forwarding=0 or =1.
// CheckSysctl returns an empty string when the arguments match and a reason otherwise.
// TranslateSysctl indexes args[1] without checking it, so it must only run on calls CheckSysctl
// accepted. It writes the value to the Linux ip_forward file and reports the old and new values
// through SysctlChangeLine.
inline constexpr std::string_view kForwarding = "net.inet.ip.forwarding";
// Per network namespace: the one the stand-in runs in.
inline constexpr const char* kLinuxForwarding = "/proc/sys/net/ipv4/ip_forward";

std::string CheckSysctl(const std::vector<std::string>& a) {
  if (a.size() != 2 || a[0] != "-w") return "only -w NAME=VALUE is issued";
  if (a[1] != StrCat(kForwarding, "=0") && a[1] != StrCat(kForwarding, "=1")) {
    return StrCat("only ", kForwarding, "=0|1 is issued, not \"", a[1], "\"");
  }
  return "";
}

Translation TranslateSysctl(const ToolCall& call) {
  Translation t;
  // Skips "NAME=". The name is 22 characters, so "net.inet.ip.forwarding=1" gives "1".
  std::string value = call.args[1].substr(kForwarding.size() + 1);
  int fd = ::open(kLinuxForwarding, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    t.unexpected = StrCat("open ", kLinuxForwarding, ": ", std::strerror(errno));
    return t;
  }
  char buf[8] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  // Only the first byte read is kept, so "1\n" gives "1". A failed or empty read gives "?".
  std::string old = n > 0 ? std::string(buf, 1) : "?";
  std::string line = value + "\n";
  // The read moved the file offset, so pwrite writes at offset 0. The write is skipped when the
  // read failed.
  bool ok = n > 0 && ::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
  // errno is saved before close, because close could overwrite it.
  int e = errno;
  ::close(fd);
  if (!ok) {
    t.unexpected = StrCat("write ", kLinuxForwarding, ": ", std::strerror(e));
    return t;
  }
  t.out = SysctlChangeLine(kForwarding, old, value);
  return t;
}

}  // namespace qv::macos
