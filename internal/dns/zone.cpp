/*
 * Holds the mesh names in one immutable Maps snapshot. Rebuild writes every node's FQDN into a
 * shared text buffer, interns equal names through an open-addressing index, fills in addresses by
 * the checked-node rule, and swaps the snapshot in under the writer lock. Lookups normalise the
 * asked name, take the reader lock and copy out the ZoneAddrs they find, so no reader keeps
 * anything that a later Rebuild frees.
 */
#include "internal/dns/zone.h"

#include <algorithm>
#include <functional>

#include "internal/dns/label.h"
#include "platform/base/utf8.h"

namespace qv::dns {

std::string normalizeName(std::string_view name) {
  std::string out = LowerText(TrimUnicodeSpace(name));
  // The trailing dot matches the one AppendFQDN writes, so "a.b" and "a.b." look up the same name.
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

std::shared_ptr<Zone> NewZone(std::string_view suffix) {
  // Only this factory lower-cases the suffix; the constructor keeps suffix_ as given, and InZone
  // and the FQDNs use it as stored.
  return std::make_shared<Zone>(LowerText(suffix));
}

// A fresh Maps has an empty index, which Find reports as absent, so lookups work before the first
// Rebuild.
Zone::Zone(std::string suffix)
    : suffix_(std::move(suffix)), maps_(std::make_shared<const Maps>()) {}

void Zone::AppendFQDN(std::string& out, std::string_view device, std::string_view user) const {
  out += sanitizeLabel(device);
  out.push_back('.');
  out += sanitizeLabel(user);
  out.push_back('.');
  out += suffix_;
  out.push_back('.');
}

std::string Zone::FQDN(std::string_view device, std::string_view user) const {
  std::string out;
  AppendFQDN(out, device, user);
  return out;
}

size_t Zone::Maps::Probe(std::string_view fqdn, uint64_t hash) const {
  // Linear probing always ends: Rebuild sizes the index to at least twice the number of names, so
  // a free slot is always reached.
  const size_t mask = index.size() - 1;
  for (size_t b = hash & mask;; b = (b + 1) & mask) {
    const uint64_t slot = index[b];
    // The stored hash half spares a look at the text of every other name passed.
    if (slot == 0 ||
        ((slot >> 32) == (hash >> 32) && NameText(names[(slot & kPosition) - 1]) == fqdn)) {
      return b;
    }
  }
}

uint32_t Zone::Maps::Find(std::string_view fqdn) const {
  if (index.empty()) return kAbsent;
  const uint64_t slot = index[Probe(fqdn, std::hash<std::string_view>{}(fqdn))];
  // The low half holds position plus one, so 0 can mean a free slot even for position 0.
  return slot == 0 ? kAbsent : static_cast<uint32_t>((slot & kPosition) - 1);
}

uint32_t Zone::Maps::Intern(size_t offset) {
  const std::string_view fqdn(text.data() + offset, text.size() - offset);
  const uint64_t hash = std::hash<std::string_view>{}(fqdn);
  // When an equal name is already indexed, the copy just appended is cut off, so text holds each
  // name once.
  uint64_t& slot = index[Probe(fqdn, hash)];
  if (slot != 0) {
    text.resize(offset);
    return static_cast<uint32_t>((slot & kPosition) - 1);
  }
  const auto at = static_cast<uint32_t>(names.size());
  names.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(fqdn.size()), {}});
  // Adding one keeps the slot non-zero when both the position and the hash's high half are zero.
  slot = (hash >> 32 << 32) | (at + 1);
  return at;
}

void Zone::Rebuild(const types::Node& self, std::span<const ZonePeer> peers) {
  size_t count = 1;
  for (const ZonePeer& p : peers) count += p.node != nullptr ? 1 : 0;
  auto maps = std::make_shared<Maps>();
  // At least 16 slots and at least twice the node count: 3,001 nodes need 6,002, so 16 doubles up
  // to 8,192.
  size_t buckets = 16;
  while (buckets < 2 * count) buckets *= 2;
  maps->index.assign(buckets, 0);
  maps->names.reserve(count);
  maps->text.reserve(count * (suffix_.size() + 32));

  // The order the addresses are stored in: self, then the peers; later entries win.
  struct Entry {
    const types::Node* node;
    bool checked;
    uint32_t name;  // position in maps->names
  };
  std::vector<Entry> entries;
  entries.reserve(count);
  auto add = [&](const types::Node& node, bool checked) {
    const size_t offset = maps->text.size();
    AppendFQDN(maps->text, node.Name, node.User);
    // Nodes whose FQDNs coincide, such as "Box"/"u" and "box"/"U" in the tests, share one position
    // in names.
    entries.push_back({&node, checked, maps->Intern(offset)});
  };
  add(self, true);
  for (const ZonePeer& p : peers) {
    if (p.node != nullptr) add(*p.node, p.checked);
  }
  // Names of checked nodes; needed only when some node is unchecked.
  std::vector<bool> held;
  const bool any_unchecked =
      std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return !e.checked; });
  if (any_unchecked) {
    // held is indexed by name position; when every node is checked it stays empty and the check
    // below never reads it.
    held.assign(maps->names.size(), false);
    for (const Entry& e : entries) {
      if (e.checked) held[e.name] = true;
    }
  }

  for (const Entry& e : entries) {
    // An unchecked node on a checked node's name is skipped whole, both families, not just the
    // family the checked node fills.
    if (any_unchecked && !e.checked && held[e.name]) continue;
    ZoneAddrs& addrs = maps->names[e.name].addrs;
    for (const std::string& text : e.node->MeshIPs) {
      // Each valid address overwrites its family's slot, so the last in entry order wins; a name
      // whose texts all fail to parse keeps empty ZoneAddrs, and Has reports false for it.
      auto ip = net::ParseAddr(text);
      if (!ip.ok()) continue;
      (ip->Is4() ? addrs.a : addrs.aaaa) = std::move(*ip);
    }
  }
  std::shared_ptr<const Maps> old;
  {
    // The new maps were built privately without the lock; only the pointer swap needs it.
    qv::WriterLock lock(mu_);
    old = std::exchange(maps_, std::move(maps));
  }
  // The old maps are freed here, outside the lock.
}

void Zone::Rebuild(const types::Node& self, std::span<const types::Node> peers) {
  std::vector<ZonePeer> all;
  all.reserve(peers.size());
  // The pointers into peers are used only during this call; Maps stores the address values
  // themselves.
  for (const types::Node& n : peers) all.push_back({&n, true});
  Rebuild(self, all);
}

ZoneAddrs Zone::LookupNormalized(std::string_view fqdn) const {
  qv::ReaderLock lock(mu_);
  const uint32_t at = maps_->Find(fqdn);
  // The ZoneAddrs is copied out while the lock is held, so the result stays valid after any later
  // swap.
  return at == Maps::kAbsent ? ZoneAddrs{} : maps_->names[at].addrs;
}

ZoneAddrs Zone::Lookup(std::string_view name) const {
  return LookupNormalized(normalizeName(name));
}

std::optional<net::IPAddr> Zone::LookupA(std::string_view name) const { return Lookup(name).a; }

std::optional<net::IPAddr> Zone::LookupAAAA(std::string_view name) const {
  return Lookup(name).aaaa;
}

bool Zone::Has(std::string_view name) const { return Lookup(name).any(); }

bool Zone::InZone(std::string_view name) const {
  std::string n = normalizeName(name);
  // normalizeName always ends the name in a dot, so this drops exactly that dot; "." becomes "",
  // outside any non-empty suffix.
  n.pop_back();
  if (n.size() == suffix_.size()) return n == suffix_;
  // The dot check keeps label boundaries: "xmesh.test" ends with "mesh.test", but the character
  // before it is 'x', so it is outside.
  return n.size() > suffix_.size() && n.ends_with(suffix_) &&
         n[n.size() - suffix_.size() - 1] == '.';
}

}  // namespace qv::dns
