// The mesh name zone: one name per node (device label, user label, the mesh suffix) with its
// mesh addresses, rebuilt from every applied network map and read by the name server and the
// local API.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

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
  struct Hash {
    using is_transparent = void;
    // Not noexcept, so that the table keeps each name's hash beside it: a lookup or insertion
    // then walks a bucket comparing stored hashes instead of hashing every name it passes.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameMap = std::unordered_map<std::string, net::IPAddr, Hash, std::equal_to<>>;
  struct Maps {
    NameMap a;
    NameMap aaaa;
  };

  // Both maps of one name, looked up by the normalised name.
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
