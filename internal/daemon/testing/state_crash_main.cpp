// qv-state-crash DIR: loads or creates the state in DIR, prints the node's public key and the
// installation identity, then rewrites every state file for ever, alternating between two
// versions, until it is killed. Its test kills it at random moments; built for tests only.
#include <cstdio>

#include "internal/daemon/machine_identity.h"
#include "internal/daemon/netmap_cache.h"
#include "internal/daemon/secret_store.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/testing/crash_state.h"

namespace {

int Fail(const char* step, const qv::Error& err) {
  std::fprintf(stderr, "qv-state-crash: %s: %s\n", step, err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::daemon;
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-state-crash DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto st = loadOrCreateState(dir);
  if (!st.ok()) return Fail("load state", st.error());
  auto binding = loadOrCreateInstallationID(dir);
  if (!binding.ok()) return Fail("installation identity", binding.error());
  auto pub = st->PrivateKey.Public();
  if (!pub.ok()) return Fail("public key", pub.error());
  std::printf("key %s\nbinding %s\n", pub->String().c_str(), binding->c_str());
  std::fflush(stdout);

  const auto versions = testing::CrashStateVersions(st->PrivateKey);
  for (size_t round = 0;; ++round) {
    const testing::StateVersion& v = versions[round % 2];
    qv::Error err = saveNodeID(dir, v.node_id);
    if (err.ok()) err = saveSessionToken(dir, v.session_token);
    if (err.ok()) err = savePreferredExit(dir, v.preferred_exit);
    if (err.ok()) err = saveInternetFallback(dir, v.internet_fallback);
    if (err.ok()) {
      err = saveCachedNetmap(dir, testing::kCrashCoordURL, st->PrivateKey, testing::kCrashRole,
                             v.netmap);
    }
    if (err.ok()) err = savePQSecrets(dir, v.secrets, st->PrivateKey);
    if (!err.ok()) return Fail("save", err);
  }
}
