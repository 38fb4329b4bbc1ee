// Bulk throughput of each camouflage transport over loopback TCP, next to plain TCP in the same
// run: the client writes 64 KiB chunks, the server reads them.
#include <benchmark/benchmark.h>

#include <thread>

#include "internal/transport/obfs.h"
#include "internal/transport/tlscamo.h"
#include "internal/transport/transport.h"
#include "internal/transport/wscamo.h"
#include "internal/transport/wss.h"
#include "platform/net/tcp.h"
#include "platform/tls/testing/certs.h"

namespace {

using namespace qv;

constexpr size_t kChunk = 64 << 10;

struct Pair {
  const transport::Transport* client;
  const transport::Transport* server;
};

const tls::testing::TestPki& Pki() {
  static const tls::testing::TestPki pki = *tls::testing::MakeTestPki(RealClock(), {"b.test"}, {});
  return pki;
}

void Run(benchmark::State& state, Pair p) {
  auto listener = std::move(*net::ListenTCP("127.0.0.1:0"));
  std::unique_ptr<net::Conn> server_conn;
  std::thread accept([&] {
    auto raw = listener->Accept(Background());
    if (!raw.ok()) return;
    auto c = p.server->Server(Background(), std::move(*raw));
    if (c.ok()) server_conn = std::move(*c);
  });
  auto raw = net::DialTCP(Background(), listener->Addr());
  auto client = p.client->Client(Background(), std::move(*raw));
  accept.join();
  if (!client.ok() || !server_conn) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Bytes buf(kChunk);
    while (server_conn->Read(Background(), buf).ok()) {
    }
    done = true;
  });
  Bytes chunk(kChunk, 0x5a);
  for (auto _ : state) {
    if (!(*client)->Write(Background(), chunk).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  (void)(*client)->Close();
  reader.join();
}

void BM_Plain(benchmark::State& state) {
  transport::Plain plain;
  Run(state, {&plain, &plain});
}

void BM_Obfs(benchmark::State& state) {
  transport::Obfs obfs(ToBytes("bench secret"));
  Run(state, {&obfs, &obfs});
}

void BM_WSCamo(benchmark::State& state) {
  auto client = transport::NewWSCamoClient("b.test");
  transport::WSCamo server("", false);
  Run(state, {client.get(), &server});
}

void BM_TLSCamo(benchmark::State& state) {
  auto client = transport::NewTLSCamoClient("b.test", Pki().ca.cert_pem);
  auto server =
      transport::TLSCamo::NewServer(Pki().leaf.cert_pem + Pki().ca.cert_pem, Pki().leaf.key_pem);
  Run(state, {client.get(), server.get()});
}

void BM_WSS(benchmark::State& state) {
  // A resolver address nothing listens on: the lookup fails at once.
  transport::WSSCamo client("b.test", nullptr, {"http://127.0.0.1:1", http::TCPDialer()});
  client.SetRoots(*tls::ParseTrustAnchors(Pki().ca.cert_pem));
  auto server =
      transport::WSSCamo::NewServer(Pki().leaf.cert_pem + Pki().ca.cert_pem, Pki().leaf.key_pem);
  Run(state, {&client, server.get()});
}

BENCHMARK(BM_Plain)->UseRealTime();
BENCHMARK(BM_Obfs)->UseRealTime();
BENCHMARK(BM_WSCamo)->UseRealTime();
BENCHMARK(BM_TLSCamo)->UseRealTime();
BENCHMARK(BM_WSS)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
