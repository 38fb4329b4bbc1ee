// Cryptokey routing: the longest-prefix table from IP prefixes to peers, one per address
// family. A prefix belongs to the last peer that claims it; prefixes are stored masked.
// Look-ups probe one hash table per prefix length in use, longest first, so the cost follows
// the number of distinct lengths, not the number of prefixes. Each owner's prefixes are listed
// too, so that removing or listing them costs their number rather than the size of the table
// (a configuration of many peers would otherwise take quadratic time). Not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/net/ip.h"

namespace qv::wireguard {

using U128 = unsigned __int128;

struct U128Hash {
  size_t operator()(U128 v) const noexcept {
    uint64_t a = static_cast<uint64_t>(v), b = static_cast<uint64_t>(v >> 64);
    uint64_t h = a * 0x9e3779b97f4a7c15ULL ^ (b + 0x632be59bd9b4e019ULL + (a << 6) + (a >> 2));
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// The address as a 128-bit number, IPv4 in the top 32 bits; bits is 32 or 128.
inline U128 AddrBits(const net::IPAddr& a) {
  if (a.Is4()) return static_cast<U128>(a.lo() & 0xffffffffULL) << 96;
  return static_cast<U128>(a.hi()) << 64 | a.lo();
}
inline U128 MaskBits(U128 v, int bits) {
  if (bits <= 0) return 0;
  if (bits >= 128) return v;
  return v & ~((~static_cast<U128>(0)) >> bits);
}

// Where one prefix is stored, in the order an owner's list holds them: IPv4 first, longest
// first, then by address.
struct AllowedSlot {
  bool v6;
  int bits;
  U128 key;
  bool operator<(const AllowedSlot& o) const {
    if (v6 != o.v6) return !v6;
    if (bits != o.bits) return bits > o.bits;
    return key < o.key;
  }
  bool operator==(const AllowedSlot&) const = default;
};

// The owners' lists in a hash map of the table's own. An owner present here holds at least one
// prefix.
template <typename V>
class HashedOwnerLists {
 public:
  std::vector<AllowedSlot>* Find(const V& value) {
    auto it = lists_.find(value);
    return it == lists_.end() ? nullptr : &it->second;
  }
  const std::vector<AllowedSlot>* Find(const V& value) const {
    auto it = lists_.find(value);
    return it == lists_.end() ? nullptr : &it->second;
  }
  std::vector<AllowedSlot>& Get(const V& value) { return lists_[value]; }
  void Drop(const V& value) { lists_.erase(value); }

 private:
  std::unordered_map<V, std::vector<AllowedSlot>> lists_;
};

// Owners may keep their lists themselves instead (Lists then reaches an owner's own), so that
// restating or listing an owner's prefixes looks nothing up: Find gives null for an owner whose
// list is empty, Get the list, and Drop empties it.
template <typename V, typename Lists = HashedOwnerLists<V>>
class AllowedIps {
 public:
  AllowedIps() = default;
  // Copies would share tables unknown to each other; CopyForLookup makes the one kind there is.
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;
  AllowedIps(AllowedIps&&) = default;
  AllowedIps& operator=(AllowedIps&&) = default;

  // Masks prefix and makes value its owner, replacing any earlier owner; false when value
  // owned it already (or the prefix is invalid), so nothing changed.
  bool Insert(const net::IPPrefix& prefix, const V& value) {
    if (!prefix.IsValid()) return false;
    Family& f = FamilyOf(prefix.Addr());
    int bits = prefix.Bits();
    Slot slot{!prefix.Addr().Is4(), bits, MaskBits(AddrBits(prefix.Addr()), bits)};
    const size_t shard = ShardOf(slot.key);
    if (const Length* held = f.by_len[bits].get(); held != nullptr && held->shards[shard]) {
      auto it = held->shards[shard]->find(slot.key);
      if (it != held->shards[shard]->end() && it->second == value) return false;
    }
    auto [it, inserted] = Writable(f, bits, shard).try_emplace(slot.key, value);
    if (!inserted) {
      if (it->second == value) return false;
      Disown(it->second, slot);
      it->second = value;
    } else if (f.by_len[bits]->size++ == 0) {
      f.lengths.insert(
          std::lower_bound(f.lengths.begin(), f.lengths.end(), bits, std::greater<int>()), bits);
    }
    std::vector<Slot>& mine = owners_.Get(value);
    mine.insert(std::lower_bound(mine.begin(), mine.end(), slot), slot);
    return true;
  }

  // Drops every prefix owned by value; false when it owned none.
  bool RemoveByValue(const V& value) {
    const std::vector<Slot>* mine = owners_.Find(value);
    if (mine == nullptr) return false;
    for (const Slot& s : *mine) Erase(s);
    owners_.Drop(value);
    return true;
  }

  // Makes prefixes exactly the ones value owns, as RemoveByValue followed by Insert of each
  // would; false when value owned exactly these already, so nothing changed. A configuration
  // restates every peer's prefixes, and most of them are the ones it holds.
  bool Replace(const V& value, std::span<const net::IPPrefix> prefixes) {
    std::vector<Slot> want;
    want.reserve(prefixes.size());
    for (const auto& p : prefixes) {
      if (!p.IsValid()) continue;
      want.push_back({!p.Addr().Is4(), p.Bits(), MaskBits(AddrBits(p.Addr()), p.Bits())});
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    const std::vector<Slot>* mine = owners_.Find(value);
    // Owning each of them already means no other owner loses one either.
    if (mine == nullptr ? want.empty() : *mine == want) return false;
    // Only what differs is changed, so that the tables of the prefixes value keeps stay shared
    // with the copies for look-up.
    if (mine != nullptr) {
      std::vector<Slot> gone;
      std::set_difference(mine->begin(), mine->end(), want.begin(), want.end(),
                          std::back_inserter(gone));
      for (const Slot& s : gone) {
        Erase(s);
        Disown(value, s);
      }
    }
    for (const auto& p : prefixes) Insert(p, value);
    return true;
  }

  // A copy that answers Lookup only, for readers that never list an owner's prefixes; it leaves
  // out the owners' lists (with lists the owners keep, it must not be asked for them). It shares
  // its tables with this one, which copies a table before it next changes it, so that a copy
  // after a small change costs the few small tables that changed, not the whole.
  AllowedIps CopyForLookup() {
    AllowedIps out;
    for (auto [from, to] : {std::pair{&v4_, &out.v4_}, std::pair{&v6_, &out.v6_}}) {
      to->lengths = from->lengths;
      for (int bits : from->lengths) {
        Length& mine = *from->by_len[bits];
        auto copy = std::make_unique<Length>();
        copy->shards = mine.shards;
        copy->size = mine.size;
        mine.shared.set();
        copy->shared.set();
        to->by_len[bits] = std::move(copy);
      }
    }
    return out;
  }

  // The owner of the longest prefix containing addr, or nullptr/empty V.
  const V* Lookup(const net::IPAddr& addr) const {
    if (!addr.IsValid()) return nullptr;
    const Family& f = addr.Is4() ? v4_ : v6_;
    U128 a = AddrBits(addr);
    for (int bits : f.lengths) {
      const U128 key = MaskBits(a, bits);
      const Table* table = f.by_len[bits]->shards[ShardOf(key)].get();
      if (table == nullptr) continue;
      auto it = table->find(key);
      if (it != table->end()) return &it->second;
    }
    return nullptr;
  }

  // The prefixes owned by value: IPv4 first, longest first, then by address.
  std::vector<net::IPPrefix> PrefixesOf(const V& value) const {
    std::vector<net::IPPrefix> out;
    const std::vector<Slot>* mine = owners_.Find(value);
    if (mine == nullptr) return out;
    out.reserve(mine->size());
    for (const Slot& s : *mine) out.emplace_back(ToAddr(s.key, !s.v6), s.bits);
    return out;
  }

  // Forgets every prefix; with lists the owners keep, each owner's list is emptied first.
  void Clear() {
    for (Family* f : {&v4_, &v6_}) {
      for (int bits : f->lengths) {
        for (const auto& table : f->by_len[bits]->shards) {
          if (!table) continue;
          for (auto& [key, owner] : *table) owners_.Drop(owner);
        }
      }
    }
    *this = AllowedIps();
  }

 private:
  // The prefixes of one length are spread by hash over this many tables.
  static constexpr int kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  using Table = std::unordered_map<U128, V, U128Hash>;
  struct Length {
    std::array<std::shared_ptr<Table>, kShards> shards;  // null until a prefix lands there
    std::bitset<kShards> shared;  // shards[i] may be a copy's too, and is copied before a change
    size_t size = 0;              // prefixes in all shards
  };
  struct Family {
    std::array<std::unique_ptr<Length>, 129> by_len;  // null until a prefix of the length comes
    std::vector<int> lengths;                         // lengths holding a prefix, descending
  };
  using Slot = AllowedSlot;

  // Bits of the key's hash other than those its table picks a bucket by.
  static size_t ShardOf(U128 key) {
    return static_cast<size_t>((U128Hash{}(key) * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits));
  }

  static Table& Writable(Family& f, int bits, size_t shard) {
    std::unique_ptr<Length>& len = f.by_len[bits];
    if (!len) len = std::make_unique<Length>();
    std::shared_ptr<Table>& t = len->shards[shard];
    if (!t) {
      t = std::make_shared<Table>();
    } else if (len->shared[shard]) {
      t = std::make_shared<Table>(*t);
    }
    len->shared[shard] = false;
    return *t;
  }

  // Takes the prefix of s out of its table; its owner's list is left as it is.
  void Erase(const Slot& s) {
    Family& f = s.v6 ? v6_ : v4_;
    if (Writable(f, s.bits, ShardOf(s.key)).erase(s.key) != 0 && --f.by_len[s.bits]->size == 0) {
      std::erase(f.lengths, s.bits);
    }
  }

  void Disown(const V& value, const Slot& slot) {
    std::vector<Slot>* mine = owners_.Find(value);
    if (mine == nullptr) return;
    auto at = std::lower_bound(mine->begin(), mine->end(), slot);
    if (at != mine->end() && *at == slot) mine->erase(at);
    if (mine->empty()) owners_.Drop(value);
  }

  static net::IPAddr ToAddr(U128 k, bool is4) {
    if (is4) {
      uint32_t v = static_cast<uint32_t>(k >> 96);
      return net::IPAddr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                 static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
    std::array<uint8_t, 16> b;
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(k >> (120 - 8 * i));
    return net::IPAddr::From16(b);
  }
  Family& FamilyOf(const net::IPAddr& a) { return a.Is4() ? v4_ : v6_; }

  Family v4_;
  Family v6_;
  Lists owners_;  // each owner's prefixes in PrefixesOf order
};

}  // namespace qv::wireguard
