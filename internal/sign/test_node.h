// A fully populated node record and fixed authority keys for the tests.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "internal/types/records.h"
#include "platform/base/bytes.h"
#include "platform/crypto/ed25519.h"
#include "platform/pq/ml_dsa.h"
#include "test/support/seq.h"

namespace qv::sign::testing {

using testsupport::Seq;

inline types::Key KeyOf(uint8_t start) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(start + i);
  return types::Key(a);
}

// Lists are deliberately out of order, and one mesh address is not in canonical text, so the
// forms must sort and canonicalise to match.
inline types::Node SampleNode() {
  types::Node n;
  n.ID = "n123";
  n.Name = "laptop";
  n.User = "alice@example.com";
  n.Platform = "macos";
  n.LocationRegion = "eu-west";
  n.Key = KeyOf(0xa0);
  n.PQKEMPublicKey = Seq(3, 0x01);
  n.PQSigningPublicKey = Seq(2, 0xf0);
  n.MeshIPs = {"100.64.0.9", "FD00:ABCD:0:0::9", "100.64.0.10"};
  n.Endpoints = {"192.0.2.1:41641"};
  n.AllowedIPs = {"100.64.0.9/32", "10.0.0.0/8", "0.0.0.0/0"};
  n.Role = "exit";
  n.Capabilities.Exit = true;
  n.Tags = {"zeta", "alpha", "Beta"};
  n.Online = true;
  return n;
}

// Fixed authority keys, so signatures are reproducible.
struct Authority {
  Bytes ed_seed = Seq(32, 0x00);
  crypto::Ed25519PublicKey ed_pub = crypto::Ed25519PublicFromSeed(ByteView(ed_seed).first<32>());
  pq::MlDsa65KeyPair pq = *pq::MlDsa65KeyPairFromSeed(Seq(32, 0x20));
};

}  // namespace qv::sign::testing
