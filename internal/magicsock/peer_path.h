// One peer's path state: its candidate endpoints and at most one confirmed direct endpoint.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/types/key.h"
#include "platform/base/mutex.h"
#include "platform/net/ip.h"

namespace qv::magicsock {

inline constexpr const char* kPathDirect = "direct";
inline constexpr const char* kPathRelay = "relay";

struct PathChoice {
  std::string kind;        // "direct" or "relay"
  net::AddrPort endpoint;  // the direct endpoint; the empty endpoint for "relay"
};

// Every method holds the record's lock for its whole body, so a probe confirming an endpoint
// and a map application replacing the candidates never see each other half done. Endpoints
// match exactly: address, zone and port (an IPv4 address is not its IPv4-mapped form).
class PeerPath {
 public:
  explicit PeerPath(const types::Key& peer) : peer_(peer) {}
  PeerPath(const PeerPath&) = delete;
  PeerPath& operator=(const PeerPath&) = delete;

  const types::Key& Peer() const { return peer_; }

  // Stores a sorted copy (duplicates kept); drops the direct endpoint unless it is among them.
  void SetCandidates(std::vector<net::AddrPort> candidates);
  std::vector<net::AddrPort> Candidates() const;
  // Makes endpoint the direct one when it is a candidate; otherwise changes nothing.
  bool ConfirmDirect(const net::AddrPort& endpoint);
  void LoseDirect();
  PathChoice Current() const;

 private:
  const types::Key peer_;
  mutable qv::Mutex mu_;
  // When have_direct_, direct_ equals one of candidates_; otherwise it is empty.
  std::vector<net::AddrPort> candidates_ QV_GUARDED_BY(mu_);
  net::AddrPort direct_ QV_GUARDED_BY(mu_);
  bool have_direct_ QV_GUARDED_BY(mu_) = false;
};

std::unique_ptr<PeerPath> NewPeerPath(const types::Key& peer);

// Ascending by the bytes of each endpoint's text form.
void sortAddrPorts(std::vector<net::AddrPort>& eps);
bool containsAddrPort(const std::vector<net::AddrPort>& eps, const net::AddrPort& ep);

}  // namespace qv::magicsock
