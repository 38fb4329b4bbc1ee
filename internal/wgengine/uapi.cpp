#include "internal/wgengine/uapi.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/wgengine/addresses.h"
#include "platform/base/encoding.h"

namespace qv::wgengine {
namespace {

void AppendHex(std::string& out, const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : k.array()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
}

void AppendLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

void AppendKeyLine(std::string& out, std::string_view key, const Key& k) {
  out += key;
  out += '=';
  AppendHex(out, k);
  out += '\n';
}

// The device takes peers in the order of their base64 texts (so "+" and "/" come before digits,
// upper-case before lower-case letters), which is not the order of the raw bytes. Each text is
// computed once.
template <typename T>
std::vector<std::pair<std::string, const T*>> InTextOrder(
    std::vector<std::pair<std::string, const T*>> v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

void AppendPeer(std::string& out, const Peer& p) {
  AppendKeyLine(out, "public_key", p.PublicKey);
  if (!p.PresharedKey.IsZero()) AppendKeyLine(out, "preshared_key", p.PresharedKey);
  out += "replace_allowed_ips=true\n";
  for (const auto& prefix : p.AllowedIPs) AppendLine(out, "allowed_ip", prefix.String());
  std::string endpoint = FirstRenderableEndpoint(p.Endpoints);
  if (!endpoint.empty()) AppendLine(out, "endpoint", endpoint);
  AppendLine(out, "persistent_keepalive_interval", std::to_string(p.Keepalive));
}

// Shared by both forms; prev is null for the replace form.
std::string WriteConfig(const Config* prev, const Config& next) {
  std::string out;
  // About 250 bytes per peer with a few prefixes and an endpoint.
  out.reserve(128 + next.Peers.size() * 256);
  AppendKeyLine(out, "private_key", next.PrivateKey);
  AppendLine(out, "listen_port", std::to_string(next.ListenPort));
  if (prev == nullptr) {
    out += "replace_peers=true\n";
  } else {
    std::unordered_set<Key> staying;
    staying.reserve(next.Peers.size());
    for (const auto& p : next.Peers) staying.insert(p.PublicKey);
    std::vector<std::pair<std::string, const Key*>> gone;
    for (const auto& p : prev->Peers) {
      if (!staying.contains(p.PublicKey)) gone.emplace_back(p.PublicKey.String(), &p.PublicKey);
    }
    gone = InTextOrder(std::move(gone));
    gone.erase(std::unique(gone.begin(), gone.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               gone.end());
    for (const auto& [text, key] : gone) {
      AppendKeyLine(out, "public_key", *key);
      out += "remove=true\n";
    }
  }
  std::vector<std::pair<std::string, const Peer*>> peers;
  peers.reserve(next.Peers.size());
  for (const auto& p : next.Peers) peers.emplace_back(p.PublicKey.String(), &p);
  for (const auto& [text, peer] : InTextOrder(std::move(peers))) AppendPeer(out, *peer);
  return out;
}

// A signed decimal 64-bit number as Go's strconv.ParseInt reads it (an optional sign, digits
// only, no white space).
bool ParseInt64(std::string_view s, int64_t& v) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  constexpr uint64_t kMaxPos = std::numeric_limits<int64_t>::max();
  if (neg) {
    if (mag > kMaxPos + 1) return false;
    v = mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMaxPos) return false;
    v = static_cast<int64_t>(mag);
  }
  return true;
}

// Nanoseconds since the epoch as the clock holds them; a time it cannot hold is ignored.
bool AddNanos(Time& t, int64_t seconds, int64_t nanos) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns)) return false;
  if (__builtin_add_overflow(ns, nanos, &ns)) return false;
  int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (__builtin_add_overflow(base, ns, &ns)) return false;
  t = Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
  return true;
}

}  // namespace

std::string UAPIConfig(const Config& cfg) { return WriteConfig(nullptr, cfg); }

std::string UAPIConfigUpdate(const Config& prev, const Config& next) {
  return WriteConfig(&prev, next);
}

PeerStatMap parseUAPIPeerStats(std::string_view text) {
  PeerStatMap out;
  bool in_block = false;
  bool valid = false;
  Key key;
  PeerStat stat;
  auto flush = [&] {
    if (valid) out[key] = stat;
  };
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = line.substr(0, eq);
      std::string_view v = line.substr(eq + 1);
      if (k == "public_key") {
        flush();
        in_block = true;
        stat = PeerStat{};
        auto raw = HexDecode(v);
        valid = raw.ok() && raw->size() == Key::kSize;
        if (valid) std::copy(raw->begin(), raw->end(), key.mutable_bytes().begin());
      } else if (in_block) {
        int64_t n = 0;
        if (k == "endpoint") {
          auto ep = net::ParseAddrPort(v);
          if (ep.ok()) stat.Endpoint = net::AddrPort(ep->Addr().Unmap(), ep->Port());
        } else if (k == "rx_bytes") {
          if (ParseInt64(v, n)) stat.RxBytes = n;
        } else if (k == "tx_bytes") {
          if (ParseInt64(v, n)) stat.TxBytes = n;
        } else if (k == "last_handshake_time_sec") {
          // 0 means no handshake yet.
          if (ParseInt64(v, n) && n != 0) {
            Time t{};
            if (AddNanos(t, n, 0)) stat.LatestHandshake = t;
          }
        } else if (k == "last_handshake_time_nsec") {
          // Nanoseconds only refine a time already set.
          if (ParseInt64(v, n) && stat.LatestHandshake != Time{}) {
            AddNanos(stat.LatestHandshake, 0, n);
          }
        }
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  flush();
  return out;
}

}  // namespace qv::wgengine
