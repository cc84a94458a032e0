// The numbers that shape the connection building blocks: queue bounds, connection ID
// limits, routing delays and the defaults of Config, in one table so that every
// component (and its tests) uses the same values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

// ---- Config defaults and bounds ----
inline constexpr std::chrono::seconds kDefaultHandshakeIdleTimeout{5};
inline constexpr std::chrono::seconds kDefaultMaxIdleTimeout{30};
inline constexpr uint64_t kDefaultInitialStreamReceiveWindow = 512 << 10;       // 512 KiB
inline constexpr uint64_t kDefaultMaxStreamReceiveWindow = 6 << 20;             // 6 MiB
inline constexpr uint64_t kDefaultInitialConnectionReceiveWindow = 768 << 10;   // 768 KiB
inline constexpr uint64_t kDefaultMaxConnectionReceiveWindow = 15 << 20;        // 15 MiB
inline constexpr int64_t kDefaultMaxIncomingStreams = 100;
inline constexpr int64_t kDefaultMaxIncomingUniStreams = 100;
// Without a configured size, the first datagrams fit a 1280-byte IP packet (the
// IPv6 minimum MTU, also common on tunnels): 1280 less the IP and UDP headers.
inline constexpr uint16_t kDefaultInitialPacketSizeIPv4 = 1280 - 20 - 8;  // 1252
inline constexpr uint16_t kDefaultInitialPacketSizeIPv6 = 1280 - 40 - 8;  // 1232
// The largest stream count and window the checks let through.
inline constexpr int64_t kMaxIncomingStreamsLimit = protocol::kMaxStreamCount;        // 2^60
inline constexpr uint64_t kMaxReceiveWindowLimit = protocol::kMaxByteCount;           // 2^62 - 1
inline constexpr uint16_t kMinInitialPacketSizeLimit = protocol::kMinInitialPacketSize;  // 1200
inline constexpr uint16_t kMaxInitialPacketSizeLimit = protocol::kMaxPacketBufferSize;   // 1452

// ---- Datagram queue ----
inline constexpr std::size_t kMaxDatagramSendQueueLen = 16384;  // Add waits beyond
inline constexpr std::size_t kMaxDatagramRcvQueueLen = 32768;   // further payloads dropped

// ---- Crypto streams ----
// The end offset of received CRYPTO data allowed at one encryption level.
inline constexpr protocol::ByteCount kMaxCryptoStreamOffset = 16 * 1024;

// ---- Framer ----
inline constexpr std::size_t kMaxControlFrames = 16384;
inline constexpr std::size_t kMaxPathResponses = 256;
// Room a packet must have left before a stream is asked for a control frame (more
// than this) or a STREAM frame (at least the minimum STREAM frame buffer size).
inline constexpr protocol::ByteCount kMinStreamControlFrameRoom = 25;
inline constexpr protocol::ByteCount kMinStreamFrameRoom = protocol::kMinStreamFrameBufferSize;  // 128

// ---- Connection IDs ----
// Local connection IDs active at once, the first one included.
inline constexpr uint64_t kMaxIssuedConnectionIDs = 6;
// Draws of a new connection ID when the routing table already holds the drawn one.
inline constexpr int kConnIDIssueAttempts = 4;
// Spare peer-issued IDs the manager keeps; with the active one this is the
// active_connection_id_limit these connections announce.
inline constexpr std::size_t kMaxQueuedPeerConnIDs = 3;
inline constexpr uint64_t kActiveConnectionIDLimit = kMaxQueuedPeerConnIDs + 1;
// The destination ID changes after a random number of packets in [min, min + range).
inline constexpr uint32_t kPacketsPerConnectionIDMin = 5000;
inline constexpr int32_t kPacketsPerConnectionIDRange = 10000;

// ---- Packet handler map ----
// Retired IDs and the IDs of closed connections stay routable this long.
inline constexpr std::chrono::seconds kRetiredConnIDLifetime{5};
// Period of the debug-level usage line.
inline constexpr std::chrono::seconds kHandlerMapUsageLogPeriod{2};

}  // namespace quic
