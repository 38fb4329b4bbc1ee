// The device's peers in one array in the order of their public keys, found by key through an
// open-addressing index of positions. A set of thousands of peers finds each one here and a get
// walks them in order, without waiting on memory for a node per peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/flat_hash_map.h"
#include "platform/wireguard/peer.h"

namespace qv::wireguard {

// Peers a set adds follow the others and peers it removes are only marked until it calls
// Settle, so that neither moves the rest. Not thread-safe: the device's configuration lock
// guards it, and Find may run in several readers at once.
class PeerTable {
 public:
  struct Entry {
    Key key;
    std::shared_ptr<Peer> peer;  // null once removed, until Settle drops the entry
  };

  // The peer of key, or null; the pointer lasts until the next Add, Settle or Clear.
  const std::shared_ptr<Peer>* Find(const Key& key) const;
  // A search for key waits on memory twice, for its index slot and then for the entry the slot
  // names. A caller with thousands of keys to find fetches the slot of a key well ahead, then,
  // once the slot has arrived, its entry, so that Find waits on neither.
  void PrefetchSlot(const Key& key) const;
  void PrefetchEntry(const Key& key) const;
  // Adds a peer whose key has none in the table.
  void Add(std::shared_ptr<Peer> peer);
  // Takes peer out: Find no longer finds it.
  void Remove(const Peer& peer);
  // Drops the removed peers and puts the added ones in key order.
  void Settle();
  void Clear();

  // The peers the table holds.
  size_t size() const { return live_; }
  // Every entry; once the table is settled, in key order and each with its peer.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  static constexpr uint32_t kFree = PositionIndex::kFree;

  // Where the search for key starts.
  size_t Home(const Key& key) const;
  // The index slot that holds key's latest entry, or the free one where it would go.
  size_t Slot(const Key& key) const;
  // An index of at least twice as many slots as entries, so that a probe soon meets a free one.
  void Reindex();

  std::vector<Entry> entries_;
  size_t sorted_ = 0;     // entries_ before this position are in key order
  size_t live_ = 0;       // entries with a peer
  bool removed_ = false;  // an entry lost its peer since the last Settle
  PositionIndex index_;
};

}  // namespace qv::wireguard
