// Relayed datagrams per second: 1280-byte datagrams from a socket standing in for WireGuard's
// port, through the relay bridge and the in-process relay on loopback, to a second relay client;
// beside the same relay and receiver fed by Client::Send directly. Both keep the same number of
// datagrams in flight. The ratio benchmark times both in one loop and fails when the bridge
// delivers less than 0.7 of the direct rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "internal/magicsock/relay_bridge.h"
#include "test/fixtures/relay_server.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr size_t kDatagram = 1280;
constexpr size_t kBatch = 2048;
// Datagrams in flight: inside a loopback socket's default receive buffer (208 KiB), so the
// bridge's socket does not overflow while its forwarder catches up.
constexpr uint64_t kWindow = 64;
// A datagram missing this long counts as lost, so a drop cannot stall the run.
constexpr auto kLossTimeout = std::chrono::milliseconds(200);
constexpr double kMinRatio = 0.7;

std::unique_ptr<relay::Client> Dial(fixtures::RelayServer& relay) {
  auto c = relay::DialWithAdmission(Background(), relay.Addr(), nullptr, {},
                                    types::GenerateKey().value());
  if (!c.ok() || !relay.WaitAdmitted((*c)->Self())) {
    std::fprintf(stderr, "relay client: %s\n",
                 c.ok() ? "not admitted" : c.error().message().c_str());
    std::abort();
  }
  return std::move(*c);
}

class Rig {
 public:
  Rig() {
    auto r = fixtures::RelayServer::Start("127.0.0.1:0", {});
    if (!r.ok()) std::abort();
    relay_ = std::move(*r);
    sender_ = Dial(*relay_);
    receiver_ = Dial(*relay_);
    receive_thread_ = std::thread([this] {
      (void)receiver_->Receive(Background(), [this](ByteView, const types::Key&) {
        received_.fetch_add(1, std::memory_order_release);
      });
    });
    auto w = net::ListenUDP("127.0.0.1:0");
    if (!w.ok()) std::abort();
    wg_ = std::move(*w);
    bridge_ = magicsock::NewRelayBridge(Background(), sender_, wg_->LocalAddr(),
                                        log::Logger::Discard(), nullptr);
    auto ep = bridge_->Endpoint(receiver_->Self());
    if (!ep.ok()) std::abort();
    endpoint_ = *ep;
  }
  ~Rig() {
    bridge_->Close();
    (void)sender_->Close();
    (void)receiver_->Close();
    receive_thread_.join();
    relay_->Close();
  }

  // kBatch datagrams through the bridge or straight into the relay client.
  Clock::duration ThroughBridge() {
    return Run([this] { return wg_->WriteTo(Background(), packet_, endpoint_); });
  }
  Clock::duration Direct() {
    return Run([this] { return sender_->Send(packet_, receiver_->Self()); });
  }
  uint64_t lost() const { return lost_; }
  bool failed() const { return failed_; }

 private:
  Clock::duration Run(const std::function<Error()>& send) {
    const auto start = Clock::now();
    const uint64_t base = sent_;
    auto progress_at = Clock::now();
    uint64_t last_received = received_.load(std::memory_order_acquire);
    auto in_flight = [&] { return sent_ - received_.load(std::memory_order_acquire) - lost_; };
    auto wait_until = [&](uint64_t limit) {
      while (in_flight() > limit) {
        const uint64_t now_received = received_.load(std::memory_order_acquire);
        if (now_received != last_received) {
          last_received = now_received;
          progress_at = Clock::now();
        } else if (Clock::now() - progress_at > kLossTimeout) {
          lost_ += in_flight();
          progress_at = Clock::now();
        }
        std::this_thread::yield();
      }
    };
    while (sent_ - base < kBatch) {
      wait_until(kWindow - 1);
      if (!send().ok()) failed_ = true;
      ++sent_;
    }
    wait_until(0);
    return Clock::now() - start;
  }

  std::unique_ptr<fixtures::RelayServer> relay_;
  std::shared_ptr<relay::Client> sender_;
  std::unique_ptr<relay::Client> receiver_;
  std::thread receive_thread_;
  std::unique_ptr<net::UDPConn> wg_;
  std::shared_ptr<magicsock::RelayBridge> bridge_;
  net::AddrPort endpoint_;
  const Bytes packet_ = Bytes(kDatagram, 0x5a);
  std::atomic<uint64_t> received_{0};
  uint64_t sent_ = 0;
  uint64_t lost_ = 0;
  bool failed_ = false;
};

void Report(benchmark::State& state, const Rig& rig) {
  state.counters["lost"] = static_cast<double>(rig.lost());
  if (rig.failed()) state.SkipWithError("a send failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * kDatagram);
}

void BM_RelayDirect(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto t = rig.Direct();
    state.SetIterationTime(std::chrono::duration<double>(t).count());
  }
  Report(state, rig);
}

void BM_RelayThroughBridge(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto t = rig.ThroughBridge();
    state.SetIterationTime(std::chrono::duration<double>(t).count());
  }
  Report(state, rig);
}

// Both paths in the same loop over the same relay and receiver, so the ratio compares like with
// like on this machine.
void BM_BridgeAgainstDirect(benchmark::State& state) {
  Rig rig;
  Clock::duration direct{}, bridged{};
  for (auto _ : state) {
    direct += rig.Direct();
    bridged += rig.ThroughBridge();
  }
  const double direct_s = std::chrono::duration<double>(direct).count();
  const double bridged_s = std::chrono::duration<double>(bridged).count();
  const double sent = static_cast<double>(state.iterations() * kBatch);
  const double ratio = direct_s / bridged_s;
  state.counters["direct_per_s"] = sent / direct_s;
  state.counters["bridge_per_s"] = sent / bridged_s;
  state.counters["bridge_per_direct"] = ratio;
  state.counters["lost"] = static_cast<double>(rig.lost());
  if (rig.failed()) state.SkipWithError("a send failed");
  if (ratio < kMinRatio)
    state.SkipWithError("the bridge delivers less than 0.7 of the direct rate");
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}

BENCHMARK(BM_RelayDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RelayThroughBridge)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BridgeAgainstDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
