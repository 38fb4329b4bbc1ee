// ioreg as the daemon runs it: ioreg -rd1 -c IOPlatformExpertDevice, for the hardware UUID.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/bytes.h"
#include "platform/macos/standin.h"
#include "platform/macos/tools.h"

namespace qv::macos {
namespace {

// A UUID is 36 characters; the state file is a test's own, but stays bounded all the same.
constexpr size_t kMaxUUIDFile = 4096;

// The platform expert device of an Apple-silicon Mac as published examples print it, trimmed to
// the properties around the one the daemon reads.
constexpr std::string_view kHeader =
    "+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000239, registered, matched, active, "
    "busy 0 (186 ms), retain 36>\n"
    "    {\n"
    "      \"IOPlatformSerialNumber\" = \"C02XK0HYJGH5\"\n";
constexpr std::string_view kFooter =
    "      \"model\" = <\"Mac14,2\">\n"
    "    }\n"
    "\n";

}  // namespace

std::string CheckIoreg(const std::vector<std::string>& a) {
  if (a == std::vector<std::string>{"-rd1", "-c", "IOPlatformExpertDevice"}) return "";
  return "unknown form";
}

// standin/state/IOPlatformUUID holds the value as printed between the quotes; without the file
// the property line is left out, as on a Mac whose firmware reports none.
Answer AnswerIoreg(const std::string& state_dir, const std::vector<std::string>&) {
  std::string out(kHeader);
  const std::string path = state_dir + "/IOPlatformUUID";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    return Answer{.err = StrCat("qv-macos: open ", path, ": ", std::strerror(errno), "\n"),
                  .exit = kExitBadSetup};
  }
  if (fd >= 0) {
    std::string uuid;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      uuid.append(buf, static_cast<size_t>(n));
      if (uuid.size() > kMaxUUIDFile) break;
    }
    ::close(fd);
    out += StrCat("      \"IOPlatformUUID\" = \"", uuid, "\"\n");
  }
  out += kFooter;
  return Answer{.out = std::move(out)};
}

}  // namespace qv::macos
