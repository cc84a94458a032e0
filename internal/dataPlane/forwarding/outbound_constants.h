// Tunables of the outbound packet path (TUN reader, classification, per-peer rings,
// flow queues, the fair scheduler and the direct fast path), gathered in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/dataPlane/forwarding/constants.h"

namespace vantle::dataplane::forwarding {

using namespace std::chrono_literals;

// Packets per TUN read round, per stream batch and per high-throughput pass (the
// plane's BatchSize).
inline constexpr std::size_t kOutboundBatchSize = static_cast<std::size_t>(kBatchSize);
// Slots of a peer's ring and of a flow queue; a full one drops its oldest packet.
inline constexpr std::size_t kRingSlots = kPeerRingSize;
// A ring starts this small and doubles up to kRingSlots, so idle flows cost little.
inline constexpr std::size_t kRingInitialSlots = 8;
// Flow queues live in this many shards (flow ID mod kFlowShards).
inline constexpr std::size_t kFlowShards = kFlowShardCount;
// Flow queues of one plane; a new flow beyond is dropped ("flow_limit").
inline constexpr std::size_t kMaxFlowQueues = 65536;
// Route cache entries; a full cache is emptied.
inline constexpr std::size_t kRouteCacheEntries = 65536;
// Packets a peer's send queue holds (whole batches); beyond, its oldest batches go.
inline constexpr std::size_t kPeerSendQueuePackets = 4096;
// Emptied packet lists kept for reuse.
inline constexpr std::size_t kBatchPoolIdle = 1024;

// How long a cached link status and fast-path answer stay good.
inline constexpr auto kLinkStatusRefresh = 100ms;
inline constexpr auto kFastPathAnswerTtl = 100ms;
// A short batch waits this long once (scheduler) or at most this long (fast path).
inline constexpr auto kShortBatchWait = 200us;
// Flow-queue clean-up period and the idle time after which an empty queue goes.
inline constexpr auto kFlowCleanupPeriod = 5s;
inline constexpr auto kFlowIdleTimeout = 10s;

// Tx reports to link status: at least every kTxReportPeriod, sooner after kTxReportBytes.
inline constexpr auto kTxReportPeriod = 100ms;
inline constexpr int64_t kTxReportBytes = 2 * 1024 * 1024;
// A TUN read error is warned about at most this often.
inline constexpr auto kReadWarnPeriod = 1s;
// While the device-authorisation block is set the reader looks again this often.
inline constexpr auto kDeviceAuthRecheck = 10ms;
// One drop-log line per reason per this period.
inline constexpr auto kDropLogPeriod = 1s;

// The relay rate used when none (0) is set: 1 Mbit/s in bytes per second.
inline constexpr int64_t kDefaultRelayRate = 125000;

// Bytes before the IP packet in a raw virtual-network frame.
inline constexpr std::size_t kVirtioNetHeaderLen = 10;

}  // namespace vantle::dataplane::forwarding
