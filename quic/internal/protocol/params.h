// Protocol constants shared by the QUIC layers: limits from RFC 9000 and the sizes
// this implementation settles on. One table, so every layer uses the same numbers.
#pragma once

#include <chrono>
#include <cstdint>

#include "quic/internal/protocol/protocol.h"

namespace quic::protocol {

// The largest packet this implementation sends or receives, and the capacity of every
// pooled packet buffer and pooled STREAM frame buffer.
inline constexpr ByteCount kMaxPacketBufferSize = 1452;

// Smallest size of a datagram carrying a client Initial (RFC 9000 section 14.1), and
// the smallest max_udp_payload_size a peer may announce.
inline constexpr ByteCount kMinInitialPacketSize = 1200;

// Shortest destination connection ID of a client's first Initial.
inline constexpr int kMinConnectionIDLenInitial = 8;

// Received STREAM frames with at least this much data take a pooled record.
inline constexpr ByteCount kMinStreamFrameBufferSize = 128;

// ACK frames are written with at most this many bytes (estimate, see AckFrame).
inline constexpr ByteCount kMaxAckFrameSize = 1000;

// The ACK-delay exponent this implementation writes with and announces.
inline constexpr uint8_t kAckDelayExponent = 3;
// Defaults and limits of the transport parameters (RFC 9000 section 18.2).
inline constexpr uint8_t kDefaultAckDelayExponent = 3;
inline constexpr uint8_t kMaxAckDelayExponent = 20;
inline constexpr std::chrono::milliseconds kDefaultMaxAckDelay{25};
inline constexpr std::chrono::milliseconds kMaxMaxAckDelay{16383};  // 2^14 - 1
inline constexpr uint64_t kDefaultActiveConnectionIDLimit = 2;
// A peer's max_idle_timeout below this is read as this.
inline constexpr std::chrono::seconds kMinRemoteIdleTimeout{5};

// Timer granularity of loss detection (RFC 9002 section 6.1.2).
inline constexpr std::chrono::milliseconds kTimerGranularity{1};
// Probe timeout before the first RTT sample.
inline constexpr std::chrono::milliseconds kDefaultPTO{200};

}  // namespace quic::protocol
