#include "platform/net/ip.h"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

TEST(IPAddrTest, Placeholder) {
  EXPECT_EQ(IPAddr::MustParse("::ffff:1.2.3.4").String(), "::ffff:1.2.3.4");
}

}  // namespace
}  // namespace qv::net
