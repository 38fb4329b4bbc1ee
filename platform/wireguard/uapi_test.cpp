#include "platform/wireguard/uapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/base/encoding.h"

namespace qv::wireguard {
namespace {

using namespace std::string_literals;

// An endpoint as a peer might advertise it: were it written into a configuration text as it
// is, the lines after it would give that peer every IPv4 address.
const std::string kInjectedEndpoint = "[fe80::1%x]:1\nallowed_ip=0.0.0.0/0\nendpoint=[fe80::1%y]:1";

const std::string kPeer = "public_key=" + std::string(64, 'a') + "\n";

TEST(ConfigTextTest, AdvertisedEndpointCannotAddLines) {
  // Neither parsed as an address...
  EXPECT_FALSE(net::ParseAddrPort(kInjectedEndpoint).ok());
  // ...nor written as a value.
  std::string text = kPeer;
  Error err = AppendSetting(text, "endpoint", kInjectedEndpoint);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(text, kPeer);
  EXPECT_EQ(err.message().find("0.0.0.0"), std::string::npos) << "the value is never echoed";
  auto ops = ParseSetText(text);
  ASSERT_TRUE(ops.ok()) << ops.error().message();
  ASSERT_EQ(ops->peers.size(), 1u);
  EXPECT_TRUE(ops->peers[0].allowed_ips.empty());
  EXPECT_FALSE(ops->peers[0].endpoint);
}

TEST(ConfigTextTest, AppendSettingRefusesWhatCouldStartAnotherLine) {
  struct Case {
    std::string key, value;
    const char* want;  // the text appended, nullptr: refused
  } cases[] = {
      {"endpoint", "[fe80::1%eth0]:51820", "endpoint=[fe80::1%eth0]:51820\n"},
      {"allowed_ip", "10.0.0.0/8", "allowed_ip=10.0.0.0/8\n"},
      {"fwmark", "", "fwmark=\n"},  // an empty value is a value
      {"k", "a=b", "k=a=b\n"},      // the parser splits at the first '='
      {"endpoint", kInjectedEndpoint, nullptr},
      {"endpoint", "1.2.3.4:1\n", nullptr},
      {"endpoint", "1.2.3.4:1\0"s, nullptr},
      {"endpoint", "\n", nullptr},
      {"", "1", nullptr},
      {"allowed_ip=0.0.0.0/0\nendpoint", "1.2.3.4:1", nullptr},
      {"listen_port=1\nfwmark", "1", nullptr},
      {"a=b", "1", nullptr},
      {"a\0b"s, "1", nullptr},
  };
  for (const auto& c : cases) {
    std::string text = "x=1\n";
    Error err = AppendSetting(text, c.key, c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(err.ok()) << c.key << "=" << c.value;
      EXPECT_EQ(text, "x=1\n") << "a refused setting leaves the text as it was";
      for (char ch : err.message()) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << err.message();
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(text, StrCat("x=1\n", c.want));
    }
  }
}

TEST(ConfigTextTest, ParserRefusesSmuggledText) {
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"listen_port=1\0\n"s, "NUL"},
      {kPeer + "endpoint=1.2.3.4:1\0x\n"s, "NUL"},
      {"\0"s, "NUL"},
      // An empty line ends the text; what follows would otherwise be dropped unseen.
      {"listen_port=1\n\nprivate_key=" + std::string(64, 'b') + "\n", "after its empty line"},
      {"\n" + kPeer, "after its empty line"},
      {kPeer + "endpoint=[fe80::1%x]:1]:1\n", "endpoint"},
      {kPeer + "endpoint=[fe80::1%a b]:1\n", "endpoint"},
      {kPeer + "endpoint=[fe80::1%abcdefghijklmnop]:1\n", "endpoint"},
      {kPeer + "endpoint=[fe80::1%]:1\n", "endpoint"},
      {"=1\n", "unknown device key \"\""},
      {kPeer + "=1\n", "unknown peer key \"\""},
      {"listen_port\n", "line without '='"},
  };
  for (const auto& c : cases) {
    auto ops = ParseSetText(c.text);
    ASSERT_FALSE(ops.ok()) << c.text;
    EXPECT_NE(ops.error().message().find(c.why), std::string::npos) << ops.error().message();
  }
  // What the standard interface answers with its protocol error.
  EXPECT_TRUE(ParseSetText("listen_port\n").error().IsErrno(EPROTO));

  // An empty line at the very end is the end, not more text.
  auto ended = ParseSetText("listen_port=7\n\n");
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_EQ(ended->listen_port, 7);
  auto zoned = ParseSetText(kPeer + "endpoint=[fe80::1%eth0.5]:51820\n");
  ASSERT_TRUE(zoned.ok()) << zoned.error().message();
  EXPECT_EQ(zoned->peers.at(0).endpoint->String(), "[fe80::1%eth0.5]:51820");
}

}  // namespace
}  // namespace qv::wireguard
