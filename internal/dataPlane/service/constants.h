// Tunables of the local services list, the service whitelist and the service proxies,
// gathered in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantle::dataplane::service {

using namespace std::chrono_literals;

// ---- Services list ---------------------------------------------------------------
// A computed list is reused for this long unless a caller asks for a refresh.
inline constexpr auto kServicesCacheTTL = 30s;

// ---- Whitelist: this node's own rules ----------------------------------------------
// While checks arrive, the own rules are read again in the background this often.
inline constexpr auto kOwnRulesRefreshPeriod = 1s;
// A failed read is logged at most this often (the last good rules stay in force).
inline constexpr auto kOwnRulesFailureLogPeriod = 60s;

// ---- Whitelist: tracked flows --------------------------------------------------------
// Per peer, at most this many flows are remembered: kFlowShards shards of
// kFlowsPerShard each, so one busy shard never takes a lock of another.
inline constexpr std::size_t kFlowShards = 16;
inline constexpr std::size_t kFlowsPerShard = 256;
inline constexpr std::size_t kMaxFlowsPerPeer = kFlowShards * kFlowsPerShard;  // 4096

// Idle time-outs, as a connection tracker keeps them.
inline constexpr auto kTCPFlowTimeout = std::chrono::hours(2);
inline constexpr auto kUDPFlowTimeout = 180s;
inline constexpr auto kICMPFlowTimeout = 30s;
// A hit refreshes a flow's last-seen time at most this often (saves cache-line writes).
inline constexpr auto kFlowTouchGranularity = 1s;
// Expired flows are removed from a shard at least this often while flows are added,
// and from every table by the periodic sweep.
inline constexpr auto kFlowSweepPeriod = 30s;

// A non-first IP fragment follows the decision taken for its first fragment (same
// addresses, protocol and IP ID) for this long. At most kMaxFragmentsPerPeer
// first-fragment decisions are kept per peer; the oldest goes first.
inline constexpr auto kFragmentTimeout = 5s;
inline constexpr std::size_t kMaxFragmentsPerPeer = 256;

// ---- Service proxies ------------------------------------------------------------------
inline constexpr auto kProxyDialTimeout = 5s;
inline constexpr auto kUDPReplyTimeout = 2s;
inline constexpr std::size_t kUDPDatagramMax = 65535;
inline constexpr auto kHTTPSShutdownGrace = 2s;
// Simultaneous TCP (and HTTPS) connections and UDP exchanges per proxy; beyond that a
// new connection is closed at once and a datagram is dropped.
inline constexpr std::size_t kMaxProxyConnections = 256;
inline constexpr std::size_t kMaxUDPExchanges = 256;
// Accept (or receive) failures are retried after a pause that doubles from the first
// to the last value and starts again after a success.
inline constexpr auto kAcceptBackoffMin = 5ms;
inline constexpr auto kAcceptBackoffMax = 1s;
// HTTPS proxy: TLS handshake, and each read or write of a request or response.
inline constexpr auto kHTTPSHandshakeTimeout = 30s;
inline constexpr auto kHTTPSIOTimeout = 120s;
inline constexpr std::size_t kHTTPHeaderLimit = 64 * 1024;
// A stop that does not finish in this time abandons the proxy's remaining work.
inline constexpr auto kProxyStopTimeout = 5s;

}  // namespace vantle::dataplane::service
