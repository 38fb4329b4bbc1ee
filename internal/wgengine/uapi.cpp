#include "internal/wgengine/uapi.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "internal/wgengine/addresses.h"
#include "platform/base/encoding.h"

namespace qv::wgengine {
namespace {

void AppendHex(std::string& out, const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + 2 * Key::kSize);
  char* p = out.data() + at;
  for (uint8_t b : k.array()) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0xf];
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

// The standard base64 text of a key (44 characters with padding), kept inline so that sorting
// thousands of keys allocates nothing per key.
using KeyText = std::array<char, 44>;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

KeyText TextOf(const Key& k) {
  const auto& b = k.array();
  KeyText t;
  size_t o = 0;
  for (size_t i = 0; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    t[o++] = kAlphabet[(v >> 18) & 63];
    t[o++] = kAlphabet[(v >> 12) & 63];
    t[o++] = kAlphabet[(v >> 6) & 63];
    t[o++] = kAlphabet[v & 63];
  }
  // 32 = 30 + 2: two bytes left, one padding character.
  uint32_t v = (uint32_t{b[30]} << 16) | (uint32_t{b[31]} << 8);
  t[o++] = kAlphabet[(v >> 18) & 63];
  t[o++] = kAlphabet[(v >> 12) & 63];
  t[o++] = kAlphabet[(v >> 6) & 63];
  t[o++] = '=';
  return t;
}

// The device takes peers in the order of their base64 texts compared byte by byte (so "+" and
// "/" come before digits, upper-case before lower-case letters), which is not the order of the
// raw bytes. The first eight characters of each text, read as one number, are sorted by a
// stable radix sort, so the work grows linearly with the peers and no text is kept; only keys
// whose first eight characters agree (for random keys, next to never) are ordered by their whole
// texts. Equal keys keep their order.
struct Ranked {
  uint64_t head;
  uint32_t index;
};

// The first eight characters of the text: those of the first six bytes.
uint64_t HeadOf(const Key& k) {
  const auto& b = k.array();
  uint64_t head = 0;
  for (size_t i = 0; i < 6; i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) {
      head = (head << 8) | static_cast<uint8_t>(kAlphabet[(v >> shift) & 63]);
    }
  }
  return head;
}

// -1, 0 or 1 as the texts of a and b compare.
int CompareText(const Key& a, uint64_t head_a, const Key& b, uint64_t head_b) {
  if (head_a != head_b) return head_a < head_b ? -1 : 1;
  if (a == b) return 0;
  KeyText ta = TextOf(a), tb = TextOf(b);
  int c = std::memcmp(ta.data(), tb.data(), ta.size());
  return (c > 0) - (c < 0);
}

std::vector<Ranked> InTextOrder(const std::vector<Peer>& peers) {
  std::vector<Ranked> items(peers.size()), spare(peers.size());
  for (uint32_t i = 0; i < peers.size(); ++i) items[i] = {HeadOf(peers[i].PublicKey), i};
  for (int shift = 0; shift < 64; shift += 8) {
    size_t count[257] = {};
    for (const auto& it : items) ++count[((it.head >> shift) & 0xff) + 1];
    for (size_t b = 1; b < 257; ++b) count[b] += count[b - 1];
    for (const auto& it : items) spare[count[(it.head >> shift) & 0xff]++] = it;
    items.swap(spare);
  }
  for (size_t i = 0; i < items.size();) {
    size_t j = i + 1;
    while (j < items.size() && items[j].head == items[i].head) ++j;
    if (j - i > 1) {
      std::stable_sort(items.begin() + static_cast<long>(i), items.begin() + static_cast<long>(j),
                       [&](const Ranked& a, const Ranked& b) {
                         return CompareText(peers[a.index].PublicKey, a.head,
                                            peers[b.index].PublicKey, b.head) < 0;
                       });
    }
    i = j;
  }
  return items;
}

// Whether the first peers of all hold the keys of some, in the same places; then next holds
// every key of prev, and a restated map need not be put in order a second time.
bool KeysLeadWith(const std::vector<Peer>& all, const std::vector<Peer>& some) {
  if (some.size() > all.size()) return false;
  for (size_t i = 0; i < some.size(); ++i) {
    if (all[i].PublicKey != some[i].PublicKey) return false;
  }
  return true;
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
  // About 300 bytes per peer with a preshared key, a prefix and an endpoint.
  out.reserve(256 + next.Peers.size() * 320);
  AppendKeyLine(out, "private_key", next.PrivateKey);
  AppendLine(out, "listen_port", std::to_string(next.ListenPort));
  std::vector<Ranked> now = InTextOrder(next.Peers);
  // Text order visits the peers at random; with thousands of them each visit would wait for
  // memory, so what a visit reads is fetched a few steps ahead.
  constexpr size_t kAhead = 8;
  if (prev == nullptr) {
    out += "replace_peers=true\n";
  } else if (!KeysLeadWith(next.Peers, prev->Peers)) {
    // Removals: the keys of prev missing from next, found by walking both sorted lists.
    std::vector<Ranked> before = InTextOrder(prev->Peers);
    size_t j = 0;
    const Key* last_removed = nullptr;
    for (size_t i = 0; i < before.size(); ++i) {
      if (i + kAhead < before.size()) __builtin_prefetch(&prev->Peers[before[i + kAhead].index]);
      const Ranked& r = before[i];
      const Key& key = prev->Peers[r.index].PublicKey;
      int c = 1;
      while (j < now.size() &&
             (c = CompareText(next.Peers[now[j].index].PublicKey, now[j].head, key, r.head)) < 0) {
        ++j;
        if (j + kAhead < now.size()) __builtin_prefetch(&next.Peers[now[j + kAhead].index]);
      }
      if (j < now.size() && c == 0) continue;
      if (last_removed && *last_removed == key) continue;
      AppendKeyLine(out, "public_key", key);
      out += "remove=true\n";
      last_removed = &key;
    }
  }
  // The records first, then their lists, then the text of the first endpoint (too long to sit
  // in its string).
  for (size_t i = 0; i < now.size(); ++i) {
    if (i + kAhead < now.size()) __builtin_prefetch(&next.Peers[now[i + kAhead].index]);
    if (i + kAhead / 2 < now.size()) {
      const Peer& soon = next.Peers[now[i + kAhead / 2].index];
      __builtin_prefetch(soon.Endpoints.data());
      __builtin_prefetch(soon.AllowedIPs.data());
    }
    if (i + kAhead / 4 < now.size()) {
      const Peer& nearer = next.Peers[now[i + kAhead / 4].index];
      if (!nearer.Endpoints.empty()) __builtin_prefetch(nearer.Endpoints.front().data());
    }
    AppendPeer(out, next.Peers[now[i].index]);
  }
  return out;
}

// A key of exactly 64 hexadecimal digits (either case), decoded in place.
bool ParseHexKey(std::string_view v, Key& key) { return HexDecodeTo(v, key.mutable_bytes()); }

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
  // A block of the device's text takes some 280 bytes (the key lines, protocol, keepalive,
  // handshake and counters), so room for one per 256 holds thousands of peers without moving
  // them or rebuilding the index.
  out.reserve(text.size() / 256 + 1);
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
        valid = ParseHexKey(v, key);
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
