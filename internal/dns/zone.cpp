#include "internal/dns/zone.h"

#include <algorithm>
#include <unordered_set>

#include "internal/dns/label.h"
#include "platform/base/utf8.h"

namespace qv::dns {

std::string normalizeName(std::string_view name) {
  std::string out = LowerText(TrimUnicodeSpace(name));
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

std::shared_ptr<Zone> NewZone(std::string_view suffix) {
  return std::make_shared<Zone>(LowerText(suffix));
}

Zone::Zone(std::string suffix)
    : suffix_(std::move(suffix)), maps_(std::make_shared<const Maps>()) {}

std::string Zone::FQDN(std::string_view device, std::string_view user) const {
  std::string out = sanitizeLabel(device);
  out.push_back('.');
  out += sanitizeLabel(user);
  out.push_back('.');
  out += suffix_;
  out.push_back('.');
  return out;
}

void Zone::Rebuild(const types::Node& self, std::span<const ZonePeer> peers) {
  // The order the addresses are stored in: self, then the peers; later entries win.
  struct Entry {
    const types::Node* node;
    bool checked;
    std::string name;
  };
  std::vector<Entry> entries;
  entries.reserve(peers.size() + 1);
  entries.push_back({&self, true, FQDN(self.Name, self.User)});
  for (const ZonePeer& p : peers) {
    if (p.node == nullptr) continue;
    entries.push_back({p.node, p.checked, FQDN(p.node->Name, p.node->User)});
  }
  // Names of checked nodes; needed only when some node is unchecked.
  std::unordered_set<std::string_view> held;
  const bool any_unchecked =
      std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return !e.checked; });
  if (any_unchecked) {
    held.reserve(entries.size());
    for (const Entry& e : entries) {
      if (e.checked) held.insert(e.name);
    }
  }

  auto maps = std::make_shared<Maps>();
  maps->a.reserve(entries.size());
  maps->aaaa.reserve(entries.size());
  for (Entry& e : entries) {
    if (any_unchecked && !e.checked && held.contains(e.name)) continue;
    const std::vector<std::string>& ips = e.node->MeshIPs;
    for (size_t k = 0; k < ips.size(); ++k) {
      auto ip = net::ParseAddr(ips[k]);
      if (!ip.ok()) continue;
      NameMap& m = ip->Is4() ? maps->a : maps->aaaa;
      // The name's last use gives it to the map, unless held still looks at it.
      if (!any_unchecked && k + 1 == ips.size()) {
        m.insert_or_assign(std::move(e.name), *ip);
      } else {
        m.insert_or_assign(e.name, *ip);
      }
    }
  }
  std::shared_ptr<const Maps> old;
  {
    qv::WriterLock lock(mu_);
    old = std::exchange(maps_, std::move(maps));
  }
  // The old maps are freed here, outside the lock.
}

void Zone::Rebuild(const types::Node& self, std::span<const types::Node> peers) {
  std::vector<ZonePeer> all;
  all.reserve(peers.size());
  for (const types::Node& n : peers) all.push_back({&n, true});
  Rebuild(self, all);
}

ZoneAddrs Zone::LookupNormalized(std::string_view fqdn) const {
  ZoneAddrs out;
  qv::ReaderLock lock(mu_);
  if (auto it = maps_->a.find(fqdn); it != maps_->a.end()) out.a = it->second;
  if (auto it = maps_->aaaa.find(fqdn); it != maps_->aaaa.end()) out.aaaa = it->second;
  return out;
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
  n.pop_back();
  if (n.size() == suffix_.size()) return n == suffix_;
  return n.size() > suffix_.size() && n.ends_with(suffix_) &&
         n[n.size() - suffix_.size() - 1] == '.';
}

}  // namespace qv::dns
