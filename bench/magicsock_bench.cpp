// What the discovery checks cost on the WireGuard port: every datagram there is offered to the
// STUN response check and to the disco decoder before WireGuard sees it. A batch of 64 WireGuard
// data packets of 1420 bytes is rejected by both checks, beside opening the same batch with
// ChaCha20-Poly1305, the work the packets are there for; the ratio benchmark times both in one
// loop and fails when the checks take more than 1% of the opening or allocate.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "internal/magicsock/disco.h"
#include "internal/magicsock/stun.h"
#include "platform/crypto/aead.h"

namespace {

std::atomic<size_t> g_allocs{0};

}  // namespace

// Counting replacements of the global allocator. GCC pairs the inlined free with the malloc
// inside operator new and warns, wrongly, that they do not match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qv;

constexpr size_t kBatch = 64;
constexpr size_t kPacket = 1420;
// WireGuard transport data: type 4, 3 reserved bytes, receiver index, 8-byte counter.
constexpr size_t kHeader = 16;
constexpr size_t kPlain = kPacket - kHeader - crypto::kAeadTagSize;
// The share of the opening time the checks may take.
constexpr double kMaxRatio = 0.01;

const std::array<uint8_t, crypto::kAeadKeySize> kKey = [] {
  std::array<uint8_t, crypto::kAeadKeySize> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(3 * i + 1);
  return k;
}();

std::array<uint8_t, crypto::kAeadNonceSize> Nonce(uint64_t counter) {
  std::array<uint8_t, crypto::kAeadNonceSize> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

struct Batch {
  std::vector<Bytes> packets;
  Batch() {
    crypto::ChaCha20Poly1305 aead(kKey);
    Bytes plain(kPlain);
    for (size_t i = 0; i < kPlain; ++i) plain[i] = static_cast<uint8_t>(i * 7);
    for (uint64_t c = 0; c < kBatch; ++c) {
      Bytes p(kPacket, 0);
      p[0] = 4;
      p[4] = 0x11;  // receiver index
      for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(c >> (8 * i));
      auto n = aead.SealInto(MutableByteView(p).subspan(kHeader), Nonce(c), plain, {});
      if (!n.ok() || *n != kPacket - kHeader) std::abort();
      packets.push_back(std::move(p));
    }
  }
};

const magicsock::TxID kPending = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Both checks on every packet; returns how many were left for WireGuard.
size_t RejectAll(const Batch& b) {
  size_t passed = 0;
  for (const auto& p : b.packets) {
    bool stun = magicsock::ParseBindingResponse(p, kPending).ok();
    bool disco = magicsock::DecodeDisco(p).ok;
    passed += !stun && !disco;
  }
  return passed;
}

size_t OpenAll(crypto::Aead& aead, const Batch& b, Bytes& out) {
  size_t opened = 0;
  for (uint64_t c = 0; c < kBatch; ++c) {
    const Bytes& p = b.packets[c];
    auto n = aead.OpenInto(out, Nonce(c), ByteView(p).subspan(kHeader), {});
    opened += n.ok();
  }
  return opened;
}

void BM_RejectBatchByBothChecks(benchmark::State& state) {
  Batch b;
  size_t passed = RejectAll(b);  // the shared errors are made on first use
  size_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    passed = RejectAll(b);
    benchmark::DoNotOptimize(passed);
  }
  state.counters["allocs_per_batch"] = static_cast<double>(g_allocs.load() - allocs_before) /
                                       static_cast<double>(state.iterations());
  if (passed != kBatch) state.SkipWithError("a WireGuard packet was taken for STUN or disco");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_OpenBatchChaCha20Poly1305(benchmark::State& state) {
  Batch b;
  crypto::ChaCha20Poly1305 aead(kKey);
  Bytes out(kPacket);
  size_t opened = 0;
  for (auto _ : state) {
    opened = OpenAll(aead, b, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (opened != kBatch) state.SkipWithError("opening failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * kPlain);
}

// Both batches timed in the same loop, so the ratio compares like with like on this machine.
void BM_ChecksAgainstOpening(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Batch b;
  crypto::ChaCha20Poly1305 aead(kKey);
  Bytes out(kPacket);
  Clock::duration reject{}, open{};
  size_t passed = RejectAll(b), opened = 0, allocs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t a0 = g_allocs.load();
    for (int r = 0; r < 16; ++r) passed = RejectAll(b);
    allocs += g_allocs.load() - a0;
    auto t1 = Clock::now();
    opened = OpenAll(aead, b, out);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(passed);
    benchmark::DoNotOptimize(out.data());
    reject += (t1 - t0) / 16;
    open += t2 - t1;
  }
  const double iters = static_cast<double>(state.iterations());
  const double reject_ns = std::chrono::duration<double, std::nano>(reject).count() / iters;
  const double open_ns = std::chrono::duration<double, std::nano>(open).count() / iters;
  state.counters["checks_ns_per_batch"] = reject_ns;
  state.counters["open_ns_per_batch"] = open_ns;
  state.counters["checks_pct_of_open"] = 100.0 * reject_ns / open_ns;
  state.counters["check_allocs"] = static_cast<double>(allocs);
  if (passed != kBatch || opened != kBatch) state.SkipWithError("a check or an opening failed");
  if (allocs != 0) state.SkipWithError("the checks allocated");
  if (reject_ns > kMaxRatio * open_ns)
    state.SkipWithError("the checks took more than 1% of opening");
}

BENCHMARK(BM_RejectBatchByBothChecks);
BENCHMARK(BM_OpenBatchChaCha20Poly1305);
BENCHMARK(BM_ChecksAgainstOpening);

}  // namespace

BENCHMARK_MAIN();
