// Keeping the first of equal values while a list is built, for lists as long as every endpoint
// of a large mesh: an open-addressing table of indices into the list stays small enough for the
// cache where a node-based set of the values would not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qv::daemon {

template <typename T, typename Hash = std::hash<T>>
class firstSeen {
 public:
  // out must be empty; expected sizes the table (it grows when exceeded).
  firstSeen(std::vector<T>& out, size_t expected) : out_(out) {
    out_.reserve(expected);
    resize(expected);
  }

  // Appends v unless an equal value is already in the list; true when appended.
  bool add(T v) {
    if ((out_.size() + 1) * 2 > slots_.size()) resize(slots_.size());
    const size_t mask = slots_.size() - 1;
    const size_t h = mix(Hash{}(v));
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i].index == kEmpty) {
        slots_[i] = {static_cast<uint32_t>(out_.size()), tag};
        out_.push_back(std::move(v));
        return true;
      }
      // The tag spares most comparisons, which would each read a far part of the list.
      if (slots_[i].tag == tag && out_[slots_[i].index] == v) return false;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct slot {
    uint32_t index;  // into the list, or kEmpty
    uint32_t tag;    // the hash's upper half
  };

  // The hashes in use may leave the low bits poorly spread; this finaliser spreads them.
  static size_t mix(size_t h) {
    uint64_t x = h;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return static_cast<size_t>(x);
  }

  // A table for at least twice n entries, refilled from the list.
  void resize(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, slot{kEmpty, 0});
    const size_t mask = cap - 1;
    for (size_t k = 0; k < out_.size(); ++k) {
      const size_t h = mix(Hash{}(out_[k]));
      size_t i = h & mask;
      while (slots_[i].index != kEmpty) i = (i + 1) & mask;
      slots_[i] = {static_cast<uint32_t>(k), static_cast<uint32_t>(h >> 32)};
    }
  }

  std::vector<T>& out_;
  std::vector<slot> slots_;
};

}  // namespace qv::daemon
