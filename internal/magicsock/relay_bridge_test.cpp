// The bridge against the in-process relay on loopback: real relay clients for the remote peers,
// a plain UDP socket standing in for WireGuard's port, log lines captured at DEBUG.
#include "internal/magicsock/relay_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "test/fixtures/relay_server.h"

namespace qv::magicsock {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;
// How long "nothing arrives" is watched once everything before it has been seen handled.
constexpr auto kQuiet = 50ms;

// Polls pred every millisecond for at most limit.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Packet {
  std::string data;
  types::Key from;
};

// A remote node on the relay, collecting what the relay delivers to it.
class RemotePeer {
 public:
  explicit RemotePeer(fixtures::RelayServer& relay) {
    auto c = relay::DialWithAdmission(Background(), relay.Addr(), nullptr, {},
                                      types::GenerateKey().value());
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return;
    client_ = std::move(*c);
    EXPECT_TRUE(relay.WaitAdmitted(client_->Self()));
    thread_ = std::thread([this] {
      (void)client_->Receive(Background(), [this](ByteView p, const types::Key& from) {
        qv::MutexLock lock(mu_);
        got_.push_back({std::string(AsText(p)), from});
        cv_.notify_all();
      });
    });
  }
  ~RemotePeer() {
    if (client_) (void)client_->Close();
    if (thread_.joinable()) thread_.join();
  }

  const types::Key& key() const { return client_->Self(); }
  void Send(std::string_view data, const types::Key& to) {
    Error e = client_->Send(AsBytes(data), to);
    EXPECT_TRUE(e.ok()) << e.message();
  }
  std::optional<Packet> Next(std::chrono::milliseconds limit = kWait) {
    qv::UniqueLock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&]() QV_REQUIRES(mu_) { return !got_.empty(); }))
      return std::nullopt;
    Packet p = std::move(got_.front());
    got_.pop_front();
    return p;
  }

 private:
  std::unique_ptr<relay::Client> client_;
  std::thread thread_;
  qv::Mutex mu_;
  qv::CondVar cv_;
  std::deque<Packet> got_;
};

struct Datagram {
  std::string data;
  net::AddrPort from;
};

// The relay, the bridge's own relay client, three remote peers, WireGuard's socket and the
// bridge. Teardown closes what the daemon would and then waits for every bridge thread to let
// go of the bridge.
class Harness {
 public:
  Harness() {
    auto r = fixtures::RelayServer::Start("127.0.0.1:0", {});
    EXPECT_TRUE(r.ok()) << r.error().message();
    relay = std::move(*r);
    auto c = relay::DialWithAdmission(Background(), relay->Addr(), nullptr, {},
                                      types::GenerateKey().value());
    EXPECT_TRUE(c.ok()) << c.error().message();
    client = std::move(*c);
    EXPECT_TRUE(relay->WaitAdmitted(client->Self()));
    p = std::make_unique<RemotePeer>(*relay);
    q = std::make_unique<RemotePeer>(*relay);
    r3 = std::make_unique<RemotePeer>(*relay);
    auto w = net::ListenUDP("127.0.0.1:0");
    EXPECT_TRUE(w.ok()) << w.error().message();
    wg = std::move(*w);
    wg_addr = wg->LocalAddr();
    // Held until made_ is set, so a callback that comes at once still finds it.
    qv::MutexLock lock(made_mu_);
    bridge = NewRelayBridge(run.ctx, client, wg_addr, logger,
                            [this](const std::shared_ptr<RelayBridge>& b) { OnDisconnect(b); });
    made_ = bridge;
  }

  ~Harness() {
    std::weak_ptr<RelayBridge> weak = bridge;
    if (bridge) bridge->Close();
    if (client) (void)client->Close();
    bridge.reset();
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); })) << "a bridge thread still holds it";
    p.reset();
    q.reset();
    r3.reset();
    if (relay) relay->Close();
    run.cancel();
  }

  // Sends from a remote peer to the bridge's node and waits until the relay has passed it on,
  // so whatever is sent afterwards reaches the bridge after it.
  void Deliver(RemotePeer& from, std::string_view data) {
    const size_t before = relay->forwarded();
    from.Send(data, client->Self());
    EXPECT_TRUE(WaitFor([&] { return relay->forwarded() > before; })) << "relay did not forward";
  }

  std::optional<Datagram> WgRead(std::chrono::milliseconds limit = kWait) {
    EXPECT_TRUE(wg->SetReadDeadline(RealClock().Now() + limit).ok());
    Bytes buf(kRelayBridgeReadBuffer);
    auto r = wg->ReadFrom(Background(), buf);
    if (!r.ok()) return std::nullopt;
    return Datagram{std::string(AsText(ByteView(buf).first(r->n))), r->from};
  }
  void WgSend(std::string_view data, const net::AddrPort& to) {
    Error e = wg->WriteTo(Background(), AsBytes(data), to);
    EXPECT_TRUE(e.ok()) << e.message();
  }

  // A DEBUG line with msg naming peer.
  bool Logged(std::string_view msg, const types::Key& peer) const {
    const std::string name = peer.ShortString();
    for (const auto& l : sink->Lines()) {
      if (l.find("level=DEBUG") != std::string::npos &&
          l.find(StrCat("msg=\"", msg, "\"")) != std::string::npos &&
          l.find(name) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  bool WaitLogged(std::string_view msg, const types::Key& peer) {
    return WaitFor([&] { return Logged(msg, peer); });
  }

  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  std::shared_ptr<log::Logger> logger =
      std::make_shared<log::Logger>(sink, log::Options{log::Level::kDebug, nullptr, {}});
  CancelContext run = WithCancel(Background());
  std::unique_ptr<fixtures::RelayServer> relay;
  std::shared_ptr<relay::Client> client;
  std::unique_ptr<RemotePeer> p, q, r3;
  std::unique_ptr<net::UDPConn> wg;
  net::AddrPort wg_addr;
  std::atomic<int> disconnects{0};
  std::atomic<int> wrong_bridge{0};
  std::shared_ptr<RelayBridge> bridge;

  // Runs inside the disconnect callback instead of the default check.
  void SetHook(std::function<void(const std::shared_ptr<RelayBridge>&)> hook) {
    qv::MutexLock lock(hook_mu_);
    hook_ = std::move(hook);
  }

 private:
  // On the bridge's receive thread, while the test's thread may reset bridge: the check uses
  // made_, never bridge.
  void OnDisconnect(const std::shared_ptr<RelayBridge>& b) {
    std::function<void(const std::shared_ptr<RelayBridge>&)> hook;
    {
      qv::MutexLock lock(hook_mu_);
      hook = hook_;
    }
    if (hook) {
      ++disconnects;
      hook(b);
      return;
    }
    bool ours;
    {
      qv::MutexLock lock(made_mu_);
      ours = made_.lock() == b;
    }
    if (!ours) ++wrong_bridge;
    // Counted after the check, so whoever sees the count sees the check's outcome too.
    ++disconnects;
  }

  qv::Mutex hook_mu_;
  std::function<void(const std::shared_ptr<RelayBridge>&)> hook_;
  qv::Mutex made_mu_;
  std::weak_ptr<RelayBridge> made_ QV_GUARDED_BY(made_mu_);  // the bridge this harness made
};

constexpr std::string_view kUnexpected = "relaybridge: drop packet from unexpected peer";
constexpr std::string_view kInjectFailed = "relaybridge: inject failed";

struct BridgeCase {
  const char* name;
  std::function<void(Harness&)> run;
};

const BridgeCase kCases[] = {
    {"a packet from a key neither allowed nor given an endpoint is dropped with a debug line",
     [](Harness& h) {
       h.Deliver(*h.p, "stranger");
       EXPECT_TRUE(h.WaitLogged(kUnexpected, h.p->key()));
       h.bridge->Allow(h.q->key());
       h.Deliver(*h.q, "marker");
       auto d = h.WgRead();
       ASSERT_TRUE(d);
       EXPECT_EQ(d->data, "marker") << "WireGuard got the stranger's packet";
     }},
    {"an allowed peer's first packet opens its socket, which later packets and replies use",
     [](Harness& h) {
       h.bridge->Allow(h.p->key());
       h.Deliver(*h.p, "one");
       auto first = h.WgRead();
       ASSERT_TRUE(first);
       EXPECT_EQ(first->data, "one");
       EXPECT_EQ(first->from.Addr(), net::IPAddr::From4({127, 0, 0, 1}));
       h.Deliver(*h.p, "two");
       auto second = h.WgRead();
       ASSERT_TRUE(second);
       EXPECT_EQ(second->data, "two");
       EXPECT_EQ(second->from, first->from);
       auto ep = h.bridge->Endpoint(h.p->key());
       ASSERT_TRUE(ep.ok()) << ep.error().message();
       EXPECT_EQ(*ep, first->from);
       // The socket's forwarder runs: WireGuard's answer reaches the peer from our node.
       h.WgSend("reply", first->from);
       auto back = h.p->Next();
       ASSERT_TRUE(back);
       EXPECT_EQ(back->data, "reply");
       EXPECT_EQ(back->from, h.client->Self());
     }},
    {"Endpoint gives one address per peer and fails after Close",
     [](Harness& h) {
       auto a1 = h.bridge->Endpoint(h.p->key());
       auto a2 = h.bridge->Endpoint(h.p->key());
       auto b = h.bridge->Endpoint(h.q->key());
       ASSERT_TRUE(a1.ok() && a2.ok() && b.ok());
       EXPECT_EQ(*a1, *a2);
       EXPECT_NE(*a1, *b);
       h.bridge->Close();
       // A peer that had a socket, and one that never had.
       for (const types::Key& k : {h.p->key(), types::GenerateKey().value().Public().value()}) {
         auto late = h.bridge->Endpoint(k);
         ASSERT_FALSE(late.ok());
         EXPECT_TRUE(late.error().Is(Error::Closed())) << late.error().message();
       }
       // After Close an allowed peer's packet goes silently, an unexpected one with the line.
       h.Deliver(*h.p, "late");
       h.Deliver(*h.q, "late");  // q was given an endpoint, so it is allowed too
       h.Deliver(*h.r3, "stranger");
       EXPECT_TRUE(h.WaitLogged(kUnexpected, h.r3->key()));
       EXPECT_FALSE(h.Logged(kUnexpected, h.p->key()));
       EXPECT_FALSE(h.Logged(kUnexpected, h.q->key()));
       EXPECT_FALSE(h.WgRead(kQuiet)) << "WireGuard got a packet after Close";
     }},
    {"RetainPeers keeps the listed peer and drops the others' sockets and permission",
     [](Harness& h) {
       auto ep = h.bridge->Endpoint(h.p->key());
       auto eq = h.bridge->Endpoint(h.q->key());
       ASSERT_TRUE(ep.ok() && eq.ok());
       h.bridge->Allow(h.r3->key());
       h.bridge->RetainPeers({h.q->key()});
       // WireGuard's datagram to a dropped peer's old endpoint goes nowhere.
       const size_t before = h.relay->forwarded();
       h.WgSend("stale", *ep);
       h.WgSend("live", *eq);
       auto live = h.q->Next();
       ASSERT_TRUE(live);
       EXPECT_EQ(live->data, "live");
       EXPECT_FALSE(h.p->Next(kQuiet)) << "a dropped peer's socket still forwards";
       EXPECT_EQ(h.relay->forwarded(), before + 1);
       h.Deliver(*h.p, "p");
       h.Deliver(*h.r3, "r");
       EXPECT_TRUE(h.WaitLogged(kUnexpected, h.p->key()));
       EXPECT_TRUE(h.WaitLogged(kUnexpected, h.r3->key()));
       h.Deliver(*h.q, "q");
       auto d = h.WgRead();
       ASSERT_TRUE(d);
       EXPECT_EQ(d->data, "q");
       EXPECT_EQ(d->from, *eq);
       auto again = h.bridge->Endpoint(h.q->key());
       ASSERT_TRUE(again.ok());
       EXPECT_EQ(*again, *eq);
     }},
    {"RetainPeers with no keys closes every socket and empties the allowed set",
     [](Harness& h) {
       auto ep = h.bridge->Endpoint(h.p->key());
       ASSERT_TRUE(ep.ok());
       h.bridge->Allow(h.q->key());
       h.bridge->RetainPeers({});
       h.Deliver(*h.p, "p");
       h.Deliver(*h.q, "q");
       EXPECT_TRUE(h.WaitLogged(kUnexpected, h.p->key()));
       EXPECT_TRUE(h.WaitLogged(kUnexpected, h.q->key()));
       EXPECT_FALSE(h.WgRead(kQuiet));
       // The bridge itself is still open: the peer can be given a socket again.
       auto fresh = h.bridge->Endpoint(h.p->key());
       ASSERT_TRUE(fresh.ok()) << fresh.error().message();
       h.WgSend("new", *fresh);
       auto got = h.p->Next();
       ASSERT_TRUE(got);
       EXPECT_EQ(got->data, "new");
     }},
    {"a relayed packet too large for one datagram fails its write with a debug line",
     [](Harness& h) {
       h.bridge->Allow(h.p->key());
       h.Deliver(*h.p, std::string(70000, 'x'));
       EXPECT_TRUE(h.WaitLogged(kInjectFailed, h.p->key()));
       h.Deliver(*h.p, "small");
       auto d = h.WgRead();
       ASSERT_TRUE(d);
       EXPECT_EQ(d->data, "small");
     }},
    {"the relay connection ending while the context lives calls the callback once",
     [](Harness& h) {
       h.relay->CloseClients();
       EXPECT_TRUE(WaitFor([&] { return h.disconnects.load() == 1; }));
       std::this_thread::sleep_for(kQuiet);
       EXPECT_EQ(h.disconnects.load(), 1);
       EXPECT_EQ(h.wrong_bridge.load(), 0) << "the callback was not given its bridge";
     }},
    {"ending the context ends the receive thread without the callback",
     [](Harness& h) {
       std::weak_ptr<RelayBridge> weak = h.bridge;
       h.bridge.reset();
       h.run.cancel();
       // Only the bridge's own threads hold it now; it goes once they have all ended.
       EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
       EXPECT_EQ(h.disconnects.load(), 0);
     }},
};

TEST(RelayBridgeTest, Cases) {
  for (const BridgeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.bridge && h.p && h.q && h.r3);
    c.run(h);
  }
}

TEST(RelayBridgeTest, OnlyWireGuardsDatagramsReachTheRelay) {
  Harness h;
  auto ep = h.bridge->Endpoint(h.p->key());
  ASSERT_TRUE(ep.ok()) << ep.error().message();
  auto stranger = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(stranger.ok());
  ASSERT_TRUE((*stranger)->WriteTo(Background(), AsBytes("stranger"), *ep).ok());
  // Sent after the stranger's to the same socket: had that one been taken, it would come first.
  h.WgSend("wireguard", *ep);
  auto got = h.p->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "wireguard");
  EXPECT_FALSE(h.p->Next(kQuiet));
}

TEST(RelayBridgeTest, ForwarderSurvivesWireGuardsPortRefusing) {
  Harness h;
  auto ep = h.bridge->Endpoint(h.p->key());
  ASSERT_TRUE(ep.ok()) << ep.error().message();
  h.WgSend("before", *ep);
  auto before = h.p->Next();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->data, "before");

  // WireGuard's port closes for a moment: the injected packet is answered with port
  // unreachable, which the peer's connected socket reports on its forwarder's next read.
  ASSERT_TRUE(h.wg->Close().ok());
  h.Deliver(*h.p, "into the gap");
  std::this_thread::sleep_for(kQuiet);
  auto rebound = net::ListenUDPAddr(h.wg_addr);
  ASSERT_TRUE(rebound.ok()) << rebound.error().message();
  h.wg = std::move(*rebound);

  h.WgSend("after", *ep);
  auto after = h.p->Next();
  ASSERT_TRUE(after) << "the forwarder stopped at the refused port";
  EXPECT_EQ(after->data, "after");
  // And the way in works again from the same socket.
  h.Deliver(*h.p, "in");
  auto in = h.WgRead();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, "in");
  EXPECT_EQ(in->from, *ep);
}

TEST(RelayBridgeTest, CallbackTearsDownFromTheReceiveThread) {
  Harness h;
  ASSERT_TRUE(h.bridge->Endpoint(h.p->key()).ok());
  h.bridge->Allow(h.q->key());
  std::weak_ptr<RelayBridge> weak = h.bridge;
  std::promise<std::thread::id> ran_on;
  // What the daemon does: close the bridge and then the client, and let go of both, all on the
  // receive thread, which then ends holding the only reference left.
  h.SetHook([&](const std::shared_ptr<RelayBridge>& b) {
    if (b != h.bridge) return;
    b->Close();
    (void)h.client->Close();
    h.bridge.reset();
    h.client.reset();
    ran_on.set_value(std::this_thread::get_id());
  });
  h.relay->CloseClients();
  auto fut = ran_on.get_future();
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready) << "no callback";
  EXPECT_NE(fut.get(), std::this_thread::get_id());
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); })) << "the bridge was never released";
  EXPECT_EQ(h.disconnects.load(), 1);
}

// The receive queue of the UDP socket bound to local, from /proc/net/udp; -1 when not found.
long UDPReceiveQueue(const net::AddrPort& local) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // header
  char want[16];
  snprintf(want, sizeof want, "0100007F:%04X", local.Port());
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, laddr, raddr, st, queues;
    in >> sl >> laddr >> raddr >> st >> queues;
    if (laddr != want) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

TEST(RelayBridgeTest, RetainPeersAndCloseDoNotWaitForABlockedForwarder) {
  Harness h;
  auto ep = h.bridge->Endpoint(h.p->key());
  ASSERT_TRUE(ep.ok()) << ep.error().message();
  h.relay->SetFault(fixtures::RelayFault::kStall);
  // Fill the relay connection until the forwarder sits in Send: its socket then stops being
  // drained.
  const std::string big(60000, 'b');
  bool blocked = false;
  for (int round = 0; round < 200 && !blocked; ++round) {
    for (int i = 0; i < 32; ++i) h.WgSend(big, *ep);
    std::this_thread::sleep_for(20ms);
    blocked = UDPReceiveQueue(*ep) > 0;
  }
  ASSERT_TRUE(blocked) << "the forwarder never blocked on the stalled relay";

  auto done = std::async(std::launch::async, [&] {
    h.bridge->RetainPeers({});
    h.bridge->Close();
  });
  const bool returned = done.wait_for(1s) == std::future_status::ready;
  h.relay->SetFault(fixtures::RelayFault::kNone);
  done.wait();
  EXPECT_TRUE(returned) << "RetainPeers or Close waited for the blocked forwarder";
}

}  // namespace
}  // namespace qv::magicsock
