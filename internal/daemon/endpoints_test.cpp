// What the daemon advertises and how it keeps the router's port mapping: the refresh schedule.
#include <gtest/gtest.h>

#include "internal/daemon/port_mapping.h"
#include "internal/daemon/timing.h"

namespace qv::daemon {
namespace {

TEST(PortMappingRefresh, HalfTheLeaseWithinBounds) {
  const auto ext = net::AddrPort::MustParse("198.51.100.7:41641");
  const struct {
    const char* name;
    bool stored;
    Duration lifetime;
    Duration want;
  } cases[] = {
      {"none stored", false, 2h, 45min}, {"two hours", true, 2h, 45min},
      {"one hour", true, 1h, 30min},     {"two minutes", true, 120s, 60s},
      {"half a minute", true, 30s, 60s}, {"zero", true, 0s, 60s},
      {"negative", true, -5s, 60s},      {"a year", true, 24h * 365, 45min},
  };
  for (const auto& c : cases) {
    magicsock::PortMapping m;
    if (c.stored) m.External = ext;
    m.Protocol = "pcp";
    m.Lifetime = c.lifetime;
    EXPECT_EQ(portMappingRefreshDelay(m), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::daemon
