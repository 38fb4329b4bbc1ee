/*
 * Tests for choosing and ordering a peer's endpoints: the probe-candidate filter, the public and
 * nearby-private address checks, same-NAT ordering, the rotation candidate, the confirmed direct
 * endpoint, and the relay rows of peerEndpointsWith. Most tests are tables that run each case
 * through one function and compare the resulting text lists, naming the failing case. The
 * BridgeRows fixture builds a real relay bridge: a relay server on loopback, a client dialled to
 * it, and a UDP socket standing in for WireGuard. The peerEndpointsWith cases run against that
 * bridge, and TearDown takes the pieces down again.
 */
#include "internal/daemon/endpoint_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/relay/client.h"
#include "internal/types/key.h"
#include "platform/net/udp.h"
#include "test/fixtures/relay_server.h"

namespace qv::daemon {
namespace {

using OrderTexts = std::vector<std::string>;

OrderTexts CandidateTexts(const OrderTexts& in) {
  OrderTexts out;
  for (const auto& ep : probeCandidateEndpoints(in)) out.push_back(ep.String());
  return out;
}

TEST(ProbeCandidates, KeepsOnlyReachableUnicastInOrder) {
  const struct {
    const char* name;
    OrderTexts in;
    OrderTexts want;
  } cases[] = {
      {"nothing reachable",
       {"127.0.0.1:1", "[::1]:1", "169.254.1.1:1", "[fe80::1%en0]:1", "224.0.0.1:1", "[ff02::1]:1",
        "100.64.0.5:1", "100.127.255.255:1", "10.0.0.1:0"},
       {}},
      {"unspecified and broadcast", {"0.0.0.0:5", "[::]:5", "255.255.255.255:5"}, {}},
      {"duplicates, mapped ones too",
       {"10.0.0.5:7", "10.0.0.5:7", "[::ffff:10.0.0.5]:7", "10.0.0.5:8"},
       {"10.0.0.5:7", "10.0.0.5:8"}},
      {"unparsable skipped, order kept",
       {"nonsense", "198.51.100.7:41641", "[2001:db8::1]:9", "192.168.1.2", "::1:5", "10.1.1.1:3"},
       {"198.51.100.7:41641", "[2001:db8::1]:9", "10.1.1.1:3"}},
      {"mesh edge", {"100.63.255.255:1", "100.128.0.0:1"}, {"100.63.255.255:1", "100.128.0.0:1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CandidateTexts(c.in), c.want) << c.name;
  }
}

TEST(EndpointAddresses, PublicAndLikelyReachable) {
  const struct {
    const char* addr;
    bool is_public;
  } pub[] = {{"198.51.100.7", true},    {"::ffff:198.51.100.7", true}, {"2001:db8::1", true},
             {"10.0.0.1", false},       {"172.16.0.1", false},         {"192.168.0.1", false},
             {"fd00::1", false},        {"100.64.0.1", false},         {"127.0.0.1", false},
             {"169.254.0.1", false},    {"224.0.0.1", false},          {"0.0.0.0", false},
             {"255.255.255.255", false}};
  for (const auto& c : pub) {
    EXPECT_EQ(isPublicEndpointAddr(net::IPAddr::MustParse(c.addr)), c.is_public) << c.addr;
  }

  const std::vector<net::IPAddr> own = {net::IPAddr::MustParse("192.168.1.20"),
                                        net::IPAddr::MustParse("fd00:1:2:3::9")};
  const struct {
    const char* addr;
    bool reachable;
  } near[] = {
      {"192.168.1.33", true},       {"::ffff:192.168.1.1", true}, {"192.168.2.33", false},
      {"fd00:1:2:3:ffff::1", true}, {"fd00:1:2:4::1", false},     {"198.51.100.1", false},
      {"fd00:1:2:3::1%en0", true},
  };
  for (const auto& c : near) {
    EXPECT_EQ(privateEndpointLikelyReachable(own, net::IPAddr::MustParse(c.addr)), c.reachable)
        << c.addr;
  }
  // With no private addresses of its own, the node finds no private endpoint nearby.
  EXPECT_FALSE(privateEndpointLikelyReachable({}, net::IPAddr::MustParse("192.168.1.33")));
}

TEST(EndpointOrder, SameNATPrivateFirst) {
  const OrderTexts own = {"198.51.100.7:1", "192.168.1.20:1", "garbage"};
  const struct {
    const char* name;
    OrderTexts peer;
    OrderTexts want;
  } cases[] = {
      {"shared public address",
       {"198.51.100.7:2", "10.1.1.2:2", "192.168.1.33:2"},
       {"192.168.1.33:2", "198.51.100.7:2", "10.1.1.2:2"}},
      {"unparsable texts stay among the others in place",
       {"x", "198.51.100.7:9", "bad:", "192.168.1.40:2", "192.168.1.41:2"},
       {"192.168.1.40:2", "192.168.1.41:2", "x", "198.51.100.7:9", "bad:"}},
      {"no shared public address",
       {"203.0.113.1:2", "192.168.1.33:2"},
       {"203.0.113.1:2", "192.168.1.33:2"}},
      {"a shared private address is no shared NAT",
       {"192.168.1.20:2", "192.168.1.33:2"},
       {"192.168.1.20:2", "192.168.1.33:2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferSameNATPrivateEndpoints(own, c.peer), c.want) << c.name;
  }
}

TEST(EndpointOrder, RotationCandidate) {
  const OrderTexts two = {"junk", "[::ffff:10.0.0.1]:5", "127.0.0.1:1", "10.0.0.2:5"};
  const struct {
    OrderTexts in;
    int64_t index;
    OrderTexts want;
  } cases[] = {
      {two, 0, {"[::ffff:10.0.0.1]:5", "junk", "127.0.0.1:1", "10.0.0.2:5"}},
      {two, 3, {"10.0.0.2:5", "junk", "[::ffff:10.0.0.1]:5", "127.0.0.1:1"}},
      {two, 4, {"[::ffff:10.0.0.1]:5", "junk", "127.0.0.1:1", "10.0.0.2:5"}},
      {two, -1, {"10.0.0.2:5", "junk", "[::ffff:10.0.0.1]:5", "127.0.0.1:1"}},
      // One candidate: nothing to rotate between.
      {{"127.0.0.1:1", "10.0.0.1:5"}, 1, {"127.0.0.1:1", "10.0.0.1:5"}},
      // The duplicate counts once, so index 1 is the second distinct endpoint.
      {{"10.0.0.1:5", "10.0.0.1:5", "10.0.0.3:5"}, 1, {"10.0.0.3:5", "10.0.0.1:5", "10.0.0.1:5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferCandidateEndpoint(c.in, c.index), c.want) << c.index;
  }
}

// With a null path, or a path with nothing confirmed, the texts come back unchanged.
TEST(EndpointOrder, ConfirmedDirectWinsOverRotation) {
  const types::Key key = types::GenerateKey().value();
  magicsock::PeerPath path(key);
  const OrderTexts texts = {"10.0.0.1:5", "10.0.0.2:5", "10.0.0.3:5"};
  EXPECT_EQ(preferConfirmedEndpoint(texts, nullptr), texts);
  EXPECT_EQ(preferConfirmedEndpoint(texts, &path), texts);  // no direct endpoint yet

  path.SetCandidates(probeCandidateEndpoints(texts));
  ASSERT_TRUE(path.ConfirmDirect(net::AddrPort::MustParse("10.0.0.3:5")));
  const OrderTexts rotated = preferCandidateEndpoint(texts, 1);
  ASSERT_EQ(rotated.front(), "10.0.0.2:5");
  EXPECT_EQ(preferConfirmedEndpoint(rotated, &path),
            (OrderTexts{"10.0.0.3:5", "10.0.0.2:5", "10.0.0.1:5"}));

  // Confirmed exactly: a mapped spelling of the same endpoint is not moved.
  const OrderTexts mapped = {"10.0.0.1:5", "[::ffff:10.0.0.3]:5"};
  EXPECT_EQ(preferConfirmedEndpoint(mapped, &path), mapped);
  // Once the direct endpoint is lost, the rotated order passes through untouched.
  path.LoseDirect();
  EXPECT_EQ(preferConfirmedEndpoint(rotated, &path), rotated);
}

// The relay rows on a real bridge over a relay on loopback.
class BridgeRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = fixtures::RelayServer::Start("127.0.0.1:0", {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    relay_ = std::move(*r);
    auto c = relay::DialWithAdmission(Background(), relay_->Addr(), nullptr, {},
                                      types::GenerateKey().value());
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
    auto w = net::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(w.ok()) << w.error().message();
    wg_ = std::move(*w);
    bridge_ = magicsock::NewRelayBridge(run_.ctx, client_, wg_->LocalAddr(), nullptr, {});
  }
  // The bridge and the client are closed before run_ is cancelled, and the bridge is released
  // before the relay server closes. Each step is guarded, so a SetUp that stopped partway still
  // tears down.
  void TearDown() override {
    if (bridge_) bridge_->Close();
    if (client_) (void)client_->Close();
    run_.cancel();
    bridge_.reset();
    if (relay_) relay_->Close();
  }

  CancelContext run_ = WithCancel(Background());
  std::unique_ptr<fixtures::RelayServer> relay_;
  std::shared_ptr<relay::Client> client_;
  std::unique_ptr<net::UDPConn> wg_;
  std::shared_ptr<magicsock::RelayBridge> bridge_;
};

// bare gets its own key, so it has its own bridge endpoint. With a bridge, a forced, relayed or
// endpointless peer gets exactly one loopback endpoint. Without a bridge, a forced relay gives
// nothing and a relayed peer keeps its own endpoints.
TEST_F(BridgeRows, RelayedForcedOrEndpointless) {
  types::Node node;
  node.Key = types::GenerateKey().value();
  node.Endpoints = {"198.51.100.7:41641", "10.0.0.1:41641"};
  types::Node bare = node;
  bare.Key = types::GenerateKey().value();
  bare.Endpoints.clear();

  const struct {
    const char* name;
    const types::Node* node;
    bool bridge, force, relayed, via_relay;
  } cases[] = {
      {"direct with a bridge", &node, true, false, false, false},
      {"relayed", &node, true, false, true, true},
      {"forced", &node, true, true, false, true},
      {"no endpoints", &bare, true, false, false, true},
      {"forced without a bridge", &node, false, true, true, false},
      {"relayed without a bridge", &node, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const peerEndpoints got =
        peerEndpointsWith(c.bridge ? bridge_.get() : nullptr, c.force, c.relayed, *c.node);
    EXPECT_EQ(got.via_relay, c.via_relay);
    if (c.via_relay) {
      // Asking the bridge again for the same key must give the same endpoint that
      // peerEndpointsWith handed out.
      auto want = bridge_->Endpoint(c.node->Key);
      ASSERT_TRUE(want.ok());
      ASSERT_EQ(got.endpoints.size(), 1u);
      EXPECT_EQ(got.endpoints[0], want->String());
      EXPECT_TRUE(want->Addr().IsLoopback());
    } else if (c.force) {
      EXPECT_TRUE(got.endpoints.empty());
    } else {
      EXPECT_EQ(got.endpoints, c.node->Endpoints);
    }
  }
  // A bridge that can open no socket any more leaves a relayed peer its own endpoints.
  bridge_->Close();
  const peerEndpoints closed = peerEndpointsWith(bridge_.get(), false, true, node);
  EXPECT_FALSE(closed.via_relay);
  EXPECT_EQ(closed.endpoints, node.Endpoints);
  EXPECT_TRUE(peerEndpointsWith(bridge_.get(), true, true, node).endpoints.empty());
}

}  // namespace
}  // namespace qv::daemon
