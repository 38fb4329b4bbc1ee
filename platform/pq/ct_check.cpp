// The constant-time check: run under valgrind (memcheck) in a build with -DQV_PQ_CT_CHECK=ON.
// Every secret input is marked undefined; memcheck then reports each conditional branch and each
// memory address that depends on it, except where ct_check.h declassifies a value on purpose.
//
//   valgrind --error-exitcode=1 build/platform/pq/pq_ct_check
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstdlib>

#include "platform/pq/ml_dsa.h"
#include "platform/pq/ml_kem.h"

namespace {

using namespace qv::pq;

void Secret(void* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void Public(const void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

template <typename T>
T Must(qv::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(2);
  }
  return std::move(r).value();
}

qv::Bytes Pattern(uint8_t start, size_t n) {
  qv::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + 29 * i);
  return b;
}

void CheckMlKem(int round) {
  qv::Bytes seed = Pattern(static_cast<uint8_t>(round), kMlKem768SeedSize);
  Secret(seed.data(), seed.size());
  auto kp = Must(MlKem768KeyPairFromSeed(seed), "mlkem keygen");
  Public(kp.ek.data(), kp.ek.size());  // ek is the public output

  // dk_PKE and z are secret; the embedded ek and H(ek) are public.
  qv::Bytes dk(kp.dk.view().begin(), kp.dk.view().end());
  Public(dk.data(), dk.size());
  Secret(dk.data(), 1152);
  Secret(dk.data() + 2368, 32);

  qv::Bytes m = Pattern(static_cast<uint8_t>(round + 100), 32);
  Secret(m.data(), m.size());
  auto enc = Must(MlKem768EncapsulateDerand(kp.ek, m), "mlkem encaps");
  Public(enc.ct.data(), enc.ct.size());

  auto ss = Must(MlKem768Decapsulate(dk, enc.ct), "mlkem decaps");
  // Implicit rejection path: a corrupted ciphertext.
  qv::Bytes bad(enc.ct.begin(), enc.ct.end());
  bad[round % bad.size()] ^= 1;
  auto rejected = Must(MlKem768Decapsulate(dk, bad), "mlkem decaps (rejection)");
  Public(ss.data(), ss.size());
  Public(rejected.data(), rejected.size());
  if (ss.view()[0] == rejected.view()[0] && ss.view()[1] == rejected.view()[1]) {
    std::printf("(rejected secret collides in two bytes; harmless)\n");
  }
}

void CheckMlDsa(int round) {
  qv::Bytes seed = Pattern(static_cast<uint8_t>(round), kMlDsa65SeedSize);
  Secret(seed.data(), seed.size());
  auto kp = Must(MlDsa65KeyPairFromSeed(seed), "mldsa keygen");
  Public(kp.pk.data(), kp.pk.size());

  // ρ and tr are public; K, s1, s2 and t0 are secret.
  qv::Bytes sk(kp.sk.view().begin(), kp.sk.view().end());
  Public(sk.data(), sk.size());
  Secret(sk.data() + 32, 32);
  Secret(sk.data() + 128, sk.size() - 128);

  qv::Bytes msg = Pattern(static_cast<uint8_t>(round + 7), 100);
  auto sig = Must(MlDsa65Sign(sk, msg, qv::AsBytes("ct")), "mldsa sign");
  Public(sig.data(), sig.size());
  if (!MlDsa65Verify(kp.pk, msg, sig, qv::AsBytes("ct"))) {
    std::fprintf(stderr, "mldsa: signature did not verify\n");
    std::exit(2);
  }
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "run this under valgrind: valgrind --error-exitcode=1 %s\n",
                 "pq_ct_check");
    return 2;
  }
  for (int round = 0; round < 4; ++round) {
    CheckMlKem(round);
    CheckMlDsa(round);
  }
  std::printf("pq constant-time check finished; memcheck reports any secret-dependent branch\n");
  return 0;
}
