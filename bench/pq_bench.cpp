// Speed of the post-quantum primitives against the classical ones they sit beside: an ML-KEM-768
// encapsulation plus decapsulation against one X25519 key generation plus one derivation, and
// ML-DSA-65 verification against Ed25519 verification. The ratios print after the table.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/pq/ml_dsa.h"
#include "platform/pq/ml_kem.h"
#include "platform/pq/sha3.h"

namespace {

using namespace qv::pq;

qv::Bytes Pattern(uint8_t start, size_t n) {
  qv::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + 31 * i);
  return b;
}

template <typename T>
T Must(qv::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "setup failed: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

void BM_Shake128_Squeeze1KiB(benchmark::State& state) {
  qv::Bytes out(1024);
  for (auto _ : state) {
    Shake128 x;
    x.Absorb(qv::AsBytes("benchmark seed"));
    x.Squeeze(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Shake128_Squeeze1KiB)->Unit(benchmark::kMicrosecond);

void BM_Sha3_256_1KiB(benchmark::State& state) {
  qv::Bytes in = Pattern(1, 1024);
  for (auto _ : state) benchmark::DoNotOptimize(Sha3_256(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Sha3_256_1KiB)->Unit(benchmark::kMicrosecond);

// ---- ML-KEM-768 ----

void BM_MlKem768_KeyGen(benchmark::State& state) {
  qv::Bytes seed = Pattern(1, kMlKem768SeedSize);
  for (auto _ : state) benchmark::DoNotOptimize(Must(MlKem768KeyPairFromSeed(seed)));
}
BENCHMARK(BM_MlKem768_KeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlKem768_Encaps(benchmark::State& state) {
  auto kp = Must(MlKem768KeyPairFromSeed(Pattern(1, kMlKem768SeedSize)));
  for (auto _ : state) benchmark::DoNotOptimize(Must(MlKem768Encapsulate(kp.ek)));
}
BENCHMARK(BM_MlKem768_Encaps)->Unit(benchmark::kMicrosecond);

void BM_MlKem768_Decaps(benchmark::State& state) {
  auto kp = Must(MlKem768KeyPairFromSeed(Pattern(1, kMlKem768SeedSize)));
  auto enc = Must(MlKem768Encapsulate(kp.ek));
  for (auto _ : state) benchmark::DoNotOptimize(Must(MlKem768Decapsulate(kp.dk.view(), enc.ct)));
}
BENCHMARK(BM_MlKem768_Decaps)->Unit(benchmark::kMicrosecond);

// What one side of a hybrid exchange adds: the server encapsulates, the client decapsulates.
void BM_MlKem768_EncapsPlusDecaps(benchmark::State& state) {
  auto kp = Must(MlKem768KeyPairFromSeed(Pattern(1, kMlKem768SeedSize)));
  for (auto _ : state) {
    auto enc = Must(MlKem768Encapsulate(kp.ek));
    benchmark::DoNotOptimize(Must(MlKem768Decapsulate(kp.dk.view(), enc.ct)));
  }
}
BENCHMARK(BM_MlKem768_EncapsPlusDecaps)->Unit(benchmark::kMicrosecond);

// ---- ML-DSA-65 ----

void BM_MlDsa65_KeyGen(benchmark::State& state) {
  qv::Bytes seed = Pattern(2, kMlDsa65SeedSize);
  for (auto _ : state) benchmark::DoNotOptimize(Must(MlDsa65KeyPairFromSeed(seed)));
}
BENCHMARK(BM_MlDsa65_KeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlDsa65_Sign(benchmark::State& state) {
  auto kp = Must(MlDsa65KeyPairFromSeed(Pattern(2, kMlDsa65SeedSize)));
  // Rejection sampling makes single signatures vary; cycling messages averages over it.
  std::vector<qv::Bytes> msgs;
  for (int i = 0; i < 64; ++i) msgs.push_back(Pattern(static_cast<uint8_t>(i), 256));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Must(MlDsa65Sign(kp.sk.view(), msgs[i++ % msgs.size()])));
  }
}
BENCHMARK(BM_MlDsa65_Sign)->Unit(benchmark::kMicrosecond);

void BM_MlDsa65_Verify(benchmark::State& state) {
  auto kp = Must(MlDsa65KeyPairFromSeed(Pattern(2, kMlDsa65SeedSize)));
  qv::Bytes msg = Pattern(3, 256);
  auto sig = Must(MlDsa65Sign(kp.sk.view(), msg));
  for (auto _ : state) {
    bool ok = MlDsa65Verify(kp.pk, msg, sig);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MlDsa65_Verify)->Unit(benchmark::kMicrosecond);

// ---- OpenSSL X25519 and Ed25519 ----

EVP_PKEY* GenerateKey(int type) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// One ephemeral key generation plus one derivation against a peer's public key.
void BM_X25519_KeyGenPlusDerive(benchmark::State& state) {
  EVP_PKEY* peer = GenerateKey(EVP_PKEY_X25519);
  uint8_t secret[32];
  for (auto _ : state) {
    EVP_PKEY* mine = GenerateKey(EVP_PKEY_X25519);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    size_t len = sizeof secret;
    if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
        EVP_PKEY_derive(ctx, secret, &len) != 1) {
      state.SkipWithError("derive failed");
    }
    benchmark::DoNotOptimize(secret);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(mine);
  }
  EVP_PKEY_free(peer);
}
BENCHMARK(BM_X25519_KeyGenPlusDerive)->Unit(benchmark::kMicrosecond);

void BM_Ed25519_Verify(benchmark::State& state) {
  EVP_PKEY* key = GenerateKey(EVP_PKEY_ED25519);
  qv::Bytes msg = Pattern(3, 256);
  uint8_t sig[64];
  size_t sig_len = sizeof sig;
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  if (EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(sctx, sig, &sig_len, msg.data(), msg.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(sctx);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig, sig_len, msg.data(), msg.size()) == 1;
    if (!ok) state.SkipWithError("signature did not verify");
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Ed25519_Verify)->Unit(benchmark::kMicrosecond);

// The console table, then the two ratios the post-quantum code is held to.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // A single run's time, or the median when the run is repeated.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration ||
          (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")) {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("ML-KEM-768 encaps+decaps / X25519 keygen+derive", "BM_MlKem768_EncapsPlusDecaps",
          "BM_X25519_KeyGenPlusDerive", 3.0);
    Ratio("ML-DSA-65 verify / Ed25519 verify", "BM_MlDsa65_Verify", "BM_Ed25519_Verify", 4.0);
  }

 private:
  void Ratio(const char* label, const std::string& num, const std::string& den, double target) {
    auto n = times_.find(num), d = times_.find(den);
    if (n == times_.end() || d == times_.end() || d->second <= 0) return;  // filtered out
    double ratio = n->second / d->second;
    std::printf("%s: %.2f (target <= %.1f) %s\n", label, ratio, target,
                ratio <= target ? "met" : "NOT MET");
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
