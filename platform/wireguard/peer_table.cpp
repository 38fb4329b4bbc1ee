#include "platform/wireguard/peer_table.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/random.h"

namespace qv::wireguard {
namespace {

// Seeded once per process, so where a key lands in the index does not follow from the keys
// alone.
uint64_t KeyHash(const Key& k) {
  static const uint64_t seed = [] {
    uint64_t s = 0x243f6a8885a308d3ULL;
    (void)crypto::RandomBytes(MutableByteView(reinterpret_cast<uint8_t*>(&s), sizeof s));
    return s;
  }();
  uint64_t h = seed;
  for (size_t i = 0; i < k.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, k.data() + i, 8);
    h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 31;
  }
  return h;
}

bool ByKey(const PeerTable::Entry& a, const PeerTable::Entry& b) { return a.key < b.key; }

}  // namespace

size_t PeerTable::Home(const Key& key) const { return index_.Home(KeyHash(key)); }

size_t PeerTable::Slot(const Key& key) const {
  return index_.Slot(KeyHash(key), [&](uint32_t i) { return entries_[i].key == key; });
}

const std::shared_ptr<Peer>* PeerTable::Find(const Key& key) const {
  if (index_.empty()) return nullptr;
  const uint32_t at = index_[Slot(key)];
  if (at == kFree || !entries_[at - 1].peer) return nullptr;
  return &entries_[at - 1].peer;
}

void PeerTable::PrefetchSlot(const Key& key) const {
  if (!index_.empty()) __builtin_prefetch(&index_[Home(key)]);
}

void PeerTable::PrefetchEntry(const Key& key) const {
  if (index_.empty()) return;
  // The first slot only: a key that probes further is rare, and only waits.
  const uint32_t at = index_[Home(key)];
  if (at == kFree) return;
  // An entry may straddle two lines.
  const Entry& e = entries_[at - 1];
  __builtin_prefetch(&e);
  __builtin_prefetch(reinterpret_cast<const char*>(&e + 1) - 1);
}

void PeerTable::Add(std::shared_ptr<Peer> peer) {
  const Key key = peer->public_key;
  entries_.push_back({key, std::move(peer)});
  ++live_;
  if (2 * entries_.size() > index_.size()) {
    Reindex();
  } else {
    // A removed entry of the same key may hold the slot; the new one takes it over.
    index_[Slot(key)] = static_cast<uint32_t>(entries_.size());
  }
}

void PeerTable::Remove(const Peer& peer) {
  if (index_.empty()) return;
  const uint32_t at = index_[Slot(peer.public_key)];
  if (at == kFree || entries_[at - 1].peer.get() != &peer) return;
  entries_[at - 1].peer.reset();
  --live_;
  removed_ = true;
}

void PeerTable::Settle() {
  if (!removed_ && sorted_ == entries_.size()) return;
  auto gone = [](const Entry& e) { return !e.peer; };
  const auto added = entries_.begin() + static_cast<long>(sorted_);
  // remove_if keeps the order of what stays: the settled part stays sorted, the added ones
  // follow it and are sorted next.
  const long kept = std::count_if(entries_.begin(), added, [](const Entry& e) { return !!e.peer; });
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), gone), entries_.end());
  const auto middle = entries_.begin() + kept;
  std::sort(middle, entries_.end(), ByKey);
  std::inplace_merge(entries_.begin(), middle, entries_.end(), ByKey);
  sorted_ = entries_.size();
  removed_ = false;
  Reindex();
}

void PeerTable::Clear() { *this = PeerTable(); }

void PeerTable::Reindex() {
  index_.Reset(2 * entries_.size());
  // In order, so that of two entries of one key (a removed one and its successor) the later
  // one keeps the slot.
  for (size_t i = 0; i < entries_.size(); ++i) {
    index_[Slot(entries_[i].key)] = static_cast<uint32_t>(i + 1);
  }
}

}  // namespace qv::wireguard
