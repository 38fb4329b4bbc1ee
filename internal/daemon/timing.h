// Every time and size bound of the daemon in one place, each with what it bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv::daemon {

using namespace std::chrono_literals;

// Control session.
inline constexpr auto kControlRetryInitial = 1s;       // first wait after a failed session
inline constexpr auto kControlRetryDoubleBelow = 30s;  // doubling stops at the first delay >= this
inline constexpr auto kPollMinInterval = 1s;  // an unchanged poll answer waits out this since sent

// Start-up.
inline constexpr auto kStartupSTUNTimeout = 3s;  // reflexive discovery before the engine binds
inline constexpr auto kPortMapTimeout = 6s;      // one port-mapping attempt
inline constexpr auto kPortMapRefresh = 45min;   // refresh of the router's port mapping
inline constexpr auto kPortMapMinRefresh = 60s;  // never refresh sooner, however short the lease

// Advertised endpoints.
inline constexpr auto kGatherTimeout = 3s;       // gathering the WireGuard port's endpoints
inline constexpr auto kDiscoGatherTimeout = 2s;  // gathering the disco port's endpoints
inline constexpr auto kDiscoSTUNTimeout = 3s;    // the probe responder's reflexive discovery

// Map application.
inline constexpr size_t kPeerChecksAtOnce = 4;  // threads checking a map's new sessions
inline constexpr size_t kPeersCompareSideBySide = 256;  // peers from which they also compare

// Path probing.
inline constexpr auto kDirectProbeInterval = 10s;  // probe rounds, on wall-clock multiples
inline constexpr auto kExactProbeTimeout = 3s;     // one pass over a peer's candidates
inline constexpr auto kLegacyProbeTimeout = 2s;    // the same without the engine's prober
inline constexpr auto kLegacyProbePerCandidate = 500ms;
inline constexpr size_t kProbeWorkers = 32;  // threads probing at once, however many peers

// Relay management.
inline constexpr auto kRelayDialTimeout = 10s;      // dial and admission of one relay
inline constexpr auto kRelayReconnectInitial = 2s;  // reconnect delay after a loss or success
inline constexpr auto kRelayReconnectDoubleBelow =
    30s;                                          // doubling stops at the first delay >= this
inline constexpr auto kRelaySwitchInterval = 3s;  // statistics reads and path decisions
inline constexpr auto kHandshakeFresh = 180s;     // a handshake this old still counts
inline constexpr auto kHandshakeSlack = 1s;       // a handshake this much before a threshold counts
inline constexpr auto kRxProgressFresh = 20s;     // received bytes this recent mean a live path
inline constexpr auto kRotateAfter = 6s;          // an unhealthy direct candidate is given up
inline constexpr auto kRelayAfter = 15s;          // an unhealthy direct path goes to the relay
inline constexpr auto kDirectRetryAfter = 300s;   // healthy relay use before trying direct again
inline constexpr auto kTxDemandWindow = 15s;      // sends without replies add up within this

// Exit readiness and recovery.
inline constexpr auto kSilentExitMin = 9s;          // unanswered sends this long at least, and
inline constexpr auto kSilentExitMax = 15s;         // at most this long, make the exit silent
inline constexpr int64_t kSilentExitBytes = 4096;   // with at least this many unanswered bytes
inline constexpr auto kSilentExitHoldoff = 45s;     // no second silent-exit detection within this
inline constexpr auto kExitRecoveryThreshold = 1s;  // handshakes after a recovery + this count
inline constexpr int kDataPlaneFailuresPerRecovery = 3;  // failed stats reads per recovery
inline constexpr auto kNetworkPathInterval = 2s;         // physical-network watcher

// Underlay name cache.
inline constexpr auto kRelayDNSLifetime = 5min;  // a fresh lookup or a connected relay's address
inline constexpr auto kRelayDNSRetry = 30s;      // after a failed lookup, stale or empty
inline constexpr auto kRelayDNSLookupTimeout = 2s;

// Tunnel configuration.
inline constexpr int64_t kPeerKeepaliveSeconds = 5;

// Listen port derivation: kListenPortBase + (digest % kListenPortSpan), always 30000-60999.
inline constexpr uint16_t kListenPortBase = 30000;
inline constexpr uint32_t kListenPortSpan = 31000;

// Local API.
inline constexpr auto kLocalAPIStop = 2s;  // graceful stop of each server at shutdown

// Bounded tool runs (ioreg, resolver and NAT tools).
inline constexpr auto kToolTimeout = 30s;

}  // namespace qv::daemon
