// The mesh name zone: one name per node (device label, user label, the mesh suffix) with its
// mesh addresses, rebuilt from every applied network map and read by the name server and the
// local API.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/records.h"
#include "platform/base/mutex.h"
#include "platform/net/ip.h"

namespace qv::dns {

// A peer of the map and whether it passed its authority checks. A name that a checked node
// holds is never answered with an address of an unchecked node.
struct ZonePeer {
  const types::Node* node;
  bool checked;
};

// Both addresses of a name, each when it has one.
struct ZoneAddrs {
  std::optional<net::IPAddr> a;
  std::optional<net::IPAddr> aaaa;
  bool any() const { return a.has_value() || aaaa.has_value(); }
};

class Zone {
 public:
  explicit Zone(std::string suffix);

  // sanitizeLabel(device) + "." + sanitizeLabel(user) + "." + suffix + ".".
  std::string FQDN(std::string_view device, std::string_view user) const;

  // Replaces the whole zone: self first, then the peers in order; each node's mesh addresses
  // go under its name, IPv4 into A and IPv6 (IPv4-mapped included) into AAAA, the last one per
  // name and family winning; texts that are no address are skipped. Self counts as checked,
  // and a name that a checked node holds takes no address of either family from an unchecked
  // one. Readers see the old or the new zone, never a mix.
  void Rebuild(const types::Node& self, std::span<const ZonePeer> peers);
  // Every peer counted as checked.
  void Rebuild(const types::Node& self, std::span<const types::Node> peers);

  // By the normalised name (normalizeName).
  std::optional<net::IPAddr> LookupA(std::string_view name) const;
  std::optional<net::IPAddr> LookupAAAA(std::string_view name) const;
  // Whether the name has an address of either family.
  bool Has(std::string_view name) const;
  // Both families with one look at the zone.
  ZoneAddrs Lookup(std::string_view name) const;
  // Whether the name is the suffix itself or lies under it.
  bool InZone(std::string_view name) const;
  const std::string& Suffix() const { return suffix_; }

 private:
  // Every name's text back to back, each name's place in it with its addresses, and an index by
  // name: a zone of thousands of names is a few arrays, not a table node and a text allocated
  // per name and family, so building, reading and freeing it stay within the processor's caches.
  struct Maps {
    struct Name {
      uint32_t offset;  // in text
      uint32_t size;
      ZoneAddrs addrs;
    };
    static constexpr uint32_t kAbsent = ~uint32_t{0};
    static constexpr uint64_t kPosition = 0xffffffff;  // the low half of an index slot

    std::string text;
    std::vector<Name> names;
    // Open addressing, a power of two in size: the name's hash in the high half and its
    // position in names plus one in the low half; 0 is free.
    std::vector<uint64_t> index;

    std::string_view NameText(const Name& n) const { return {text.data() + n.offset, n.size}; }
    // The position in names of fqdn; kAbsent when absent.
    uint32_t Find(std::string_view fqdn) const;
    // The name just written at the end of text from offset on: the position of an earlier equal
    // one, the new copy dropped from text, or of a new entry.
    uint32_t Intern(size_t offset);
    // The slot of index that holds fqdn, hashed as hash, or the free one where it would go.
    size_t Probe(std::string_view fqdn, uint64_t hash) const;
  };

  // FQDN(device, user) appended to out.
  void AppendFQDN(std::string& out, std::string_view device, std::string_view user) const;
  // Both addresses of one name, looked up by the normalised name.
  ZoneAddrs LookupNormalized(std::string_view fqdn) const;

  const std::string suffix_;
  mutable qv::SharedMutex mu_;
  // Replaced whole, never changed in place.
  std::shared_ptr<const Maps> maps_ QV_GUARDED_BY(mu_);
};

// An empty zone for the suffix, lower-cased.
std::shared_ptr<Zone> NewZone(std::string_view suffix);

// Trimmed of white space, lower-cased, and ending in "." (the empty name gives ".").
std::string normalizeName(std::string_view name);

}  // namespace qv::dns
