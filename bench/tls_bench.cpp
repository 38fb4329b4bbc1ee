// Full TLS 1.3 handshakes of our client against our server over an in-memory pipe, with the
// hybrid group X25519MLKEM768 and with classical X25519, on the same stack and run. Each
// handshake includes certificate verification (ECDSA P-256 leaf signed by a test CA).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"
#include "platform/net/pipe.h"
#include "platform/tls/hybrid_kem.h"
#include "platform/tls/testing/certs.h"
#include "platform/tls/tls.h"

namespace qv::tls {
namespace {

struct Setup {
  std::shared_ptr<const ClientContext> client;
  std::shared_ptr<const ServerContext> server;
};

Setup MakeSetup(KeyExchange kx) {
  auto pki = testing::MakeTestPki(RealClock(), {"bench.test"}, {});
  if (!pki.ok()) {
    std::fprintf(stderr, "%s\n", pki.error().message().c_str());
    std::abort();
  }
  ServerConfig sc;
  sc.cert_chain_pem = pki->leaf.cert_pem;
  sc.key_pem = pki->leaf.key_pem;
  sc.key_exchange = kx;
  ClientConfig cc;
  cc.server_name = "bench.test";
  cc.roots = *ParseTrustAnchors(pki->ca.cert_pem);
  cc.key_exchange = kx;
  return Setup{*NewClientContext(cc), *NewServerContext(sc)};
}

void BM_Handshake(benchmark::State& state, KeyExchange kx, const char* want_group) {
  Setup setup = MakeSetup(kx);
  for (auto _ : state) {
    auto [a, b] = net::Pipe();
    Result<std::unique_ptr<TlsConn>> server = Error::New("not run");
    std::thread t([&, raw = std::move(b)]() mutable {
      server = Server(Background(), std::move(raw), *setup.server);
    });
    auto client = Client(Background(), std::move(a), *setup.client);
    t.join();
    if (!client.ok() || !server.ok() || (*client)->State().group != want_group) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(want_group);
}

BENCHMARK_CAPTURE(BM_Handshake, hybrid, KeyExchange::kHybridOnly, "X25519MLKEM768")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Handshake, classical, KeyExchange::kClassicalOnly, "X25519")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The key exchange alone, as one handshake does it: client key, server encapsulation, client
// decapsulation; against the X25519 equivalent (two key pairs, two agreements).
void BM_KeyExchangeHybrid(benchmark::State& state) {
  for (auto _ : state) {
    auto key = HybridGenerateClientKey();
    auto enc = HybridEncapsulate(key->share);
    auto ss = HybridDecapsulate(*key, enc->share);
    benchmark::DoNotOptimize(ss);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyExchangeHybrid)->Unit(benchmark::kMicrosecond);

void BM_KeyExchangeX25519(benchmark::State& state) {
  for (auto _ : state) {
    crypto::Key32 a, b;
    (void)crypto::RandomBytes(a);
    (void)crypto::RandomBytes(b);
    auto pa = crypto::X25519PublicFromPrivate(a);
    auto pb = crypto::X25519PublicFromPrivate(b);
    auto s1 = crypto::X25519(a, *pb);
    auto s2 = crypto::X25519(b, *pa);
    benchmark::DoNotOptimize(s1);
    benchmark::DoNotOptimize(s2);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyExchangeX25519)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::tls

BENCHMARK_MAIN();
