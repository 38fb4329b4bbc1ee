/*
 * Implements PeerPath: the candidate endpoints, kept sorted by their text, and a direct endpoint
 * that may only be one of them. Every method takes mu_ for its whole body. SetCandidates clears
 * the direct endpoint when the new list no longer contains it, and ConfirmDirect refuses anything
 * that is not a current candidate.
 */
#include "internal/magicsock/peer_path.h"

#include <algorithm>

namespace qv::magicsock {

std::unique_ptr<PeerPath> NewPeerPath(const types::Key& peer) {
  return std::make_unique<PeerPath>(peer);
}

void sortAddrPorts(std::vector<net::AddrPort>& eps) {
  // Each text is built once, not once per comparison.
  std::vector<std::pair<std::string, net::AddrPort>> keyed;
  keyed.reserve(eps.size());
  for (auto& ep : eps) keyed.emplace_back(ep.String(), std::move(ep));
  // A stable sort, so endpoints with equal text keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < eps.size(); ++i) eps[i] = std::move(keyed[i].second);
}

bool containsAddrPort(const std::vector<net::AddrPort>& eps, const net::AddrPort& ep) {
  return std::find(eps.begin(), eps.end(), ep) != eps.end();
}

void PeerPath::SetCandidates(std::vector<net::AddrPort> candidates) {
  qv::MutexLock lock(mu_);
  // The same candidates again (every application restates them) sort to the ones held, and
  // the direct endpoint is one of those.
  if (std::is_permutation(candidates.begin(), candidates.end(), candidates_.begin(),
                          candidates_.end())) {
    // is_permutation compares the two as multisets. Held [A,B] and new [B,A] return here with the
    // direct endpoint kept, while [A,A,B] differs in length and is stored.
    return;
  }
  sortAddrPorts(candidates);
  candidates_ = std::move(candidates);
  if (have_direct_ && !containsAddrPort(candidates_, direct_)) {
    direct_ = net::AddrPort();
    have_direct_ = false;
  }
}

std::vector<net::AddrPort> PeerPath::Candidates() const {
  qv::MutexLock lock(mu_);
  return candidates_;
}

bool PeerPath::ConfirmDirect(const net::AddrPort& endpoint) {
  qv::MutexLock lock(mu_);
  // Matching uses exact operator==, so a variant of a candidate with another port, another zone or
  // the IPv4-mapped form is refused, and the old direct endpoint stays.
  if (!containsAddrPort(candidates_, endpoint)) return false;
  direct_ = endpoint;
  have_direct_ = true;
  return true;
}

void PeerPath::LoseDirect() {
  qv::MutexLock lock(mu_);
  direct_ = net::AddrPort();
  have_direct_ = false;
}

PathChoice PeerPath::Current() const {
  qv::MutexLock lock(mu_);
  if (have_direct_) return {kPathDirect, direct_};
  return {kPathRelay, net::AddrPort()};
}

}  // namespace qv::magicsock
