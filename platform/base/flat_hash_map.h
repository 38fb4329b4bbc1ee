// A hash map whose entries sit in one array in the order they were added, found through an
// open-addressing index of their positions. For tables that are built whole, read and dropped,
// such as the statistics of one pass over thousands of peers: an entry costs no allocation of
// its own, and a walk over them reads memory in order instead of chasing a node per entry, which
// at thousands of entries waits on memory for each one. There is no erase.
//
// The part of std::unordered_map's interface the project uses, with its meaning: operator[]
// adds a value-initialised entry, try_emplace and an initialiser list keep the first of equal
// keys, at() throws std::out_of_range, == compares as sets. Iteration is in the order entries
// were added. Adding entries may move them: references and iterators last until the next one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace qv {

// An open-addressing index of positions into an array of entries, for tables that keep their
// entries in one array: each slot is kFree or an entry's position plus one, and a search probes
// linearly from the key's home slot.
class PositionIndex {
 public:
  static constexpr uint32_t kFree = 0;

  // At least min_slots slots (a power of two, never fewer than 16), all free.
  void Reset(size_t min_slots) {
    size_t slots = 16;
    int bits = 4;
    while (slots < min_slots) {
      slots *= 2;
      ++bits;
    }
    slots_.assign(slots, kFree);
    shift_ = 64 - bits;
  }
  void Clear() { std::fill(slots_.begin(), slots_.end(), kFree); }
  void swap(PositionIndex& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(shift_, other.shift_);
  }

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  uint32_t& operator[](size_t s) { return slots_[s]; }
  const uint32_t& operator[](size_t s) const { return slots_[s]; }

  // Where the search for a key of hash h starts. The hash is multiplied and its top bits
  // taken, so that keys whose hashes differ only high up spread too.
  size_t Home(uint64_t h) const {
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // The slot from h's home on that holds the position is_key(position) accepts, or the free one
  // where it would go. Not on an empty index.
  template <typename IsKey>
  size_t Slot(uint64_t h, IsKey&& is_key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = Home(h);; s = (s + 1) & mask) {
      const uint32_t at = slots_[s];
      if (at == kFree || is_key(at - 1)) return s;
    }
  }

 private:
  std::vector<uint32_t> slots_;  // at most half full, so that a probe soon meets a free slot
  int shift_ = 60;               // 64 less the index size in bits
};

template <typename K, typename V, typename Hash = std::hash<K>>
class FlatHashMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatHashMap() = default;
  FlatHashMap(std::initializer_list<value_type> init) {
    reserve(init.size());
    for (const value_type& e : init) try_emplace(e.first, e.second);
  }
  FlatHashMap(const FlatHashMap&) = default;
  // Not inlined: GCC 12 otherwise warns that a map moved out of an optional's payload may be
  // uninitialised.
  [[gnu::noinline]] FlatHashMap(FlatHashMap&& other) noexcept { swap(other); }
  // The entries' keys are const, so the array cannot be assigned over; a copy is swapped in.
  FlatHashMap& operator=(const FlatHashMap& other) {
    if (this != &other) {
      FlatHashMap copy(other);
      swap(copy);
    }
    return *this;
  }
  FlatHashMap& operator=(FlatHashMap&& other) noexcept {
    swap(other);
    return *this;
  }
  void swap(FlatHashMap& other) noexcept {
    entries_.swap(other.entries_);
    index_.swap(other.index_);
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Room for n entries without moving them or rebuilding the index.
  void reserve(size_t n) {
    entries_.reserve(n);
    if (2 * n > index_.size()) Reindex(2 * n);
  }
  void clear() {
    entries_.clear();
    index_.Clear();
  }

  iterator find(const K& key) {
    const uint32_t at = index_.empty() ? kFree : index_[Slot(key)];
    return at == kFree ? entries_.end() : entries_.begin() + (at - 1);
  }
  const_iterator find(const K& key) const {
    const uint32_t at = index_.empty() ? kFree : index_[Slot(key)];
    return at == kFree ? entries_.end() : entries_.begin() + (at - 1);
  }
  bool contains(const K& key) const { return find(key) != end(); }
  size_t count(const K& key) const { return contains(key) ? 1 : 0; }

  V& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatHashMap::at");
    return it->second;
  }
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatHashMap::at");
    return it->second;
  }

  // The entry of key, made from args when there is none; true when it was made.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    if (2 * (entries_.size() + 1) > index_.size()) Reindex(2 * (entries_.size() + 1));
    uint32_t& slot = index_[Slot(key)];
    if (slot != kFree) return {entries_.begin() + (slot - 1), false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    slot = static_cast<uint32_t>(entries_.size());
    return {entries_.end() - 1, true};
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  friend bool operator==(const FlatHashMap& a, const FlatHashMap& b) {
    if (a.size() != b.size()) return false;
    for (const value_type& e : a) {
      auto it = b.find(e.first);
      if (it == b.end() || !(it->second == e.second)) return false;
    }
    return true;
  }

 private:
  static constexpr uint32_t kFree = PositionIndex::kFree;

  // The index slot that holds key, or the free one where it would go.
  size_t Slot(const K& key) const {
    return index_.Slot(static_cast<uint64_t>(Hash{}(key)),
                       [&](uint32_t i) { return entries_[i].first == key; });
  }

  // An index of at least min_slots slots over the entries.
  void Reindex(size_t min_slots) {
    index_.Reset(min_slots);
    for (size_t i = 0; i < entries_.size(); ++i) {
      index_[Slot(entries_[i].first)] = static_cast<uint32_t>(i + 1);
    }
  }

  std::vector<value_type> entries_;
  PositionIndex index_;
};

}  // namespace qv
