// The per-packet work of the tunnel's data path without namespaces: sealing and opening a batch
// of transport messages in place, through a worker's cipher cache, for a full-sized packet and
// for a bare TCP acknowledgement. Bytes per second count plaintext.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/wireguard/pipeline.h"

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

BENCHMARK(BM_SealBatch)->Arg(1420)->Arg(52);
BENCHMARK(BM_OpenBatch)->Arg(1420)->Arg(52);

}  // namespace

BENCHMARK_MAIN();
