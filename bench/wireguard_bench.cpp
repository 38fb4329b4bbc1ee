// The per-packet work of the tunnel's data path without namespaces: sealing and opening a batch
// of transport messages in place, through a worker's cipher cache, for a full-sized packet and
// for a bare TCP acknowledgement; and splitting a large TCP packet from the tunnel into segments
// with their checksums. Bytes per second count plaintext.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/wireguard/pipeline.h"
#include "platform/wireguard/tcp_segment.h"

namespace {

using namespace qv::wireguard;

constexpr size_t kBatch = 64;
constexpr size_t kMtu = 1420;

std::shared_ptr<Keypair> TestKeypair(bool initiator) {
  SessionKeys keys;
  for (size_t i = 0; i < 32; ++i) {
    keys.send.data()[i] = static_cast<uint8_t>(initiator ? i : 100 + i);
    keys.receive.data()[i] = static_cast<uint8_t>(initiator ? 100 + i : i);
  }
  return std::make_shared<Keypair>(keys, initiator, 1, 2, qv::Time{});
}

// A batch filled with packets of the given size, as the tunnel reader leaves it.
void Fill(PacketBatch& b, size_t size) {
  b.count = kBatch;
  for (size_t i = 0; i < kBatch; ++i) {
    b.sizes[i] = size;
    for (size_t k = 0; k < size; ++k) b.views[i][kHeadroom + k] = static_cast<uint8_t>(i + 7 * k);
  }
}

void BM_SealBatch(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  auto kp = TestKeypair(true);
  CipherCache cache;
  PacketBatch b(kBatch);
  Fill(b, size);
  uint64_t nonce = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < b.count; ++i) {
      b.out_sizes[i] = SealTransport(cache.For(*kp, true), kp->remote_index, nonce++,
                                     b.views[i].data(), b.sizes[i], kMtu);
    }
    benchmark::DoNotOptimize(b.out_sizes.data());
  }
  if (b.out_sizes[0] == 0) state.SkipWithError("sealing failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * size);
}

// Opening destroys the message, so each round first copies the sealed batch back in (a
// memcpy per packet, which the receive path does too when it splits coalesced datagrams).
void BM_OpenBatch(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  auto sender = TestKeypair(true);
  auto receiver = TestKeypair(false);
  CipherCache cache;
  PacketBatch sealed(kBatch), b(kBatch);
  Fill(sealed, size);
  for (size_t i = 0; i < kBatch; ++i) {
    sealed.sizes[i] = SealTransport(cache.For(*sender, true), sender->remote_index, i,
                                    sealed.views[i].data(), size, kMtu);
  }
  b.count = kBatch;
  size_t opened = 0;
  for (auto _ : state) {
    opened = 0;
    for (size_t i = 0; i < kBatch; ++i) {
      std::memcpy(b.views[i].data(), sealed.views[i].data(), sealed.sizes[i]);
      auto r = OpenTransport(cache.For(*receiver, false), b.views[i].data(), sealed.sizes[i]);
      opened += r.has_value();
    }
    benchmark::DoNotOptimize(opened);
  }
  if (opened != kBatch) state.SkipWithError("opening failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * size);
}

// A 64 KiB IPv4 TCP packet, as segmentation offload hands it over, split for an MTU of 1420.
void BM_SplitTcp(benchmark::State& state) {
  constexpr size_t kHeaders = 40, kSegment = 1380;
  const size_t payload = 65535 - kHeaders;
  std::vector<uint8_t> pkt(kHeaders + payload);
  pkt[0] = 0x45;
  pkt[2] = static_cast<uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<uint8_t>(pkt.size());
  pkt[8] = 64;
  pkt[9] = 6;        // TCP
  pkt[32] = 5 << 4;  // data offset: 20 bytes
  pkt[33] = 0x10;    // ACK
  for (size_t i = kHeaders; i < pkt.size(); ++i) pkt[i] = static_cast<uint8_t>(i * 13);
  auto plan = PlanTcpSplit(qv::ByteView(pkt.data(), pkt.size()), kSegment);
  if (!plan) {
    state.SkipWithError("no split plan");
    return;
  }
  std::vector<uint8_t> out(kHeaders + kSegment);
  size_t total = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < plan->segments; ++k) {
      total += WriteTcpSegment(qv::ByteView(pkt.data(), pkt.size()), *plan, k,
                               qv::MutableByteView(out.data(), out.size()));
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (total == 0) state.SkipWithError("nothing written");
  state.SetBytesProcessed(state.iterations() * payload);
}

BENCHMARK(BM_SplitTcp);
BENCHMARK(BM_SealBatch)->Arg(1420)->Arg(52);
BENCHMARK(BM_OpenBatch)->Arg(1420)->Arg(52);

}  // namespace

BENCHMARK_MAIN();
