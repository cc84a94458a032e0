// The numbers that shape the server and the Transport: queue bounds, time limits and
// datagram sizes, in one table so that the code and its tests use the same values.
#pragma once

#include <chrono>
#include <cstddef>

namespace quic {

// ---- Server ----
inline constexpr std::size_t kServerReceiveQueueLen = 1024;  // packets from the Transport to the server
inline constexpr std::size_t kVersionNegotiationQueueLen = 4;
inline constexpr std::size_t kInvalidTokenQueueLen = 4;
inline constexpr std::size_t kConnectionRefusedQueueLen = 4;
inline constexpr std::size_t kRetryQueueLen = 8;
inline constexpr std::size_t kAcceptQueueLen = 32;
// Connections still in their handshake beyond which an Initial without a valid token is
// answered with a Retry, so that spoofed Initials create no connection state.
inline constexpr std::size_t kMaxHalfOpenHandshakes = 256;
// Half-open connections one source address may hold, counted apart for Initials with
// and without a proof of the address: beyond the first count the client is asked for
// that proof (a Retry; a spoofer cannot take another address's share), beyond the
// second it is refused, so that one host cannot hold every handshake place.
inline constexpr std::size_t kMaxHalfOpenHandshakesPerAddr = 8;
// 0-RTT packets that arrive before their Initial.
inline constexpr std::size_t kMaxZeroRTTQueues = 32;
inline constexpr std::size_t kMaxZeroRTTQueueLen = 31;
inline constexpr std::size_t kInitialZeroRTTQueueCap = 8;
inline constexpr std::chrono::milliseconds kZeroRTTQueueDuration{100};
// Longest accepted age of a NEW_TOKEN token when the Transport sets none.
inline constexpr std::chrono::hours kDefaultMaxTokenAge{24};
// Packets the server's task handles before it lets other work of the executor run.
inline constexpr std::size_t kServerPacketsPerTurn = 64;
// Room for a Retry: header with two 20-byte IDs, a token and the tag.
inline constexpr std::size_t kMaxRetrySize = 256;

// ---- Transport ----
inline constexpr std::size_t kCloseQueueLen = 4;
inline constexpr std::size_t kStatelessResetQueueLen = 4;
inline constexpr std::size_t kNonQUICPacketQueueLen = 32;
inline constexpr std::size_t kStatelessResetSize = 42;
// A short-header datagram of at least this size may be a stateless reset: 1 byte, 16
// bytes of token.
inline constexpr std::size_t kMinStatelessResetSize = 17;
inline constexpr int kDefaultConnectionIDLength = 4;
// Draws of a dialed connection's source ID when the routing table already holds it.
inline constexpr int kDialConnIDAttempts = 4;

}  // namespace quic
