#include "internal/daemon/testing/crash_state.h"

#include "platform/base/bytes.h"
#include "platform/base/encoding.h"

namespace qv::daemon::testing {
namespace {

types::Key KeyOf(uint32_t i) {
  std::array<uint8_t, 32> b{};
  uint64_t x = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull;
  for (auto& byte : b) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    byte = static_cast<uint8_t>(x >> 56);
  }
  return types::Key(b);
}

types::Netmap MapOf(const types::Key& self_key, uint64_t version, uint32_t peers) {
  types::Netmap m;
  m.Version = version;
  m.Self.ID = "self";
  m.Self.Name = "crash-self";
  m.Self.Key = self_key;
  m.Self.MeshIPs = {"100.64.0.1"};
  for (uint32_t i = 0; i < peers; ++i) {
    types::Node p;
    p.ID = StrCat("peer-", i);
    p.Name = StrCat("peer ", i, " of version ", version);
    p.Key = KeyOf(i);
    // The bulk of each record, as in a real map: the peer's ML-KEM key.
    p.PQKEMPublicKey = Bytes(1184, static_cast<uint8_t>(i + version));
    p.MeshIPs = {StrCat("100.64.", (i >> 8) & 0xff, ".", i & 0xff)};
    p.Endpoints = {StrCat("198.51.100.", i & 0xff, ":41641")};
    m.Peers.push_back(std::move(p));
  }
  return m;
}

pqSecretMap SecretsOf(uint32_t records, uint8_t salt) {
  pqSecretMap out;
  for (uint32_t i = 0; i < records; ++i) {
    const types::Key k = KeyOf(i ^ (uint32_t{salt} << 16));
    out[StrCat("peer-", i)] = {Base64Encode(k.bytes(), Base64::kRawStd),
                               Base64Encode(KeyOf(i + 7).bytes(), Base64::kRawStd)};
  }
  return out;
}

}  // namespace

std::array<StateVersion, 2> CrashStateVersions(const types::Key& private_key) {
  const types::Key pub = private_key.Public().value_or(types::Key());
  return {
      StateVersion{"node-a", "token-a", "exit-a", true, MapOf(pub, 1, 500), SecretsOf(200, 1)},
      StateVersion{"node-bbbbbbbbbbbbbbbbbbbbbbbb",
                   "token-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "exit-bbbbbbbbbbbbbbbb", false,
                   MapOf(pub, 2, 620), SecretsOf(310, 2)},
  };
}

}  // namespace qv::daemon::testing
