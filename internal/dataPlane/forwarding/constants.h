// Every tunable of the data plane's packet path in one place: batch and queue sizes,
// pool sizes and caps, and the periods of its tasks. The stages (reader, queues,
// scheduler, senders, readers) read these names; none spells its own number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantle::dataplane::forwarding {

// ---- batches and packets ----
// The largest number of packets handled as one batch (a TUN read burst, a stream
// batch, a scheduler round in high-throughput mode).
inline constexpr int kBatchSize = 64;
// The tunnel MTU when none is stored.
inline constexpr int kDefaultTunMTU = 1280;
// Length prefix of one packet inside a batch buffer.
inline constexpr std::size_t kBatchLengthPrefix = 2;
// Frames that carry a virtio-net header, and reordered frames: 64 KiB plus the header
// and its framing.
inline constexpr std::size_t kRawPacketBufferSize = 65560;

// The batch buffer for a tunnel MTU: kBatchSize packets, each with its length prefix.
constexpr std::size_t BatchBufferSize(int tunMTU) {
  return static_cast<std::size_t>(kBatchSize) * (static_cast<std::size_t>(tunMTU) + kBatchLengthPrefix);
}

// ---- pools ----
// Bytes of packet buffers out of the packet pool at once; a reader past it drops the
// packet ("pool_exhausted") rather than grow without bound.
inline constexpr std::size_t kDefaultPacketPoolBytes = 32u << 20;
// Idle objects each pool keeps for reuse; released ones beyond are freed.
inline constexpr std::size_t kPacketPoolIdle = 4096;
inline constexpr std::size_t kRawPacketPoolIdle = 64;
inline constexpr std::size_t kBatchBufPoolIdle = 64;
inline constexpr std::size_t kPktDataPoolIdle = 8192;
inline constexpr std::size_t kPktSlicePoolIdle = 16;
inline constexpr std::size_t kPktsByPeerPoolIdle = 16;
// Room of each packet list of the scheduler's pool.
inline constexpr std::size_t kPktSliceCapacity = 1024;

// ---- reordering of sequenced frames ----
// A gap in a peer's sequence is given up this long after the first frame held behind it.
inline constexpr std::chrono::milliseconds kRawFrameGapTimeout{500};
// Frames held per peer, and their storage; at either limit the gap is given up at once,
// so one peer's gaps cannot pin more than this much memory.
inline constexpr std::size_t kMaxHeldRawFrames = 4096;
inline constexpr std::size_t kMaxHeldRawFrameBytes = 16u << 20;

// ---- queues ----
inline constexpr std::size_t kLinkStatusChanCapacity = 10000;
inline constexpr std::size_t kWakeChanCapacity = 1;  // coalescing wake-ups
// Each peer's ring between the reader and the peer's stage, and each flow's queue.
inline constexpr std::size_t kPeerRingSize = 1024;
inline constexpr std::size_t kFlowQueueSize = 1024;
inline constexpr std::size_t kFlowShardCount = 8;

// ---- relay rate ----
// Bytes per second of one Mbit/s, and the relayed-link rate without own relays.
inline constexpr int64_t kBytesPerMbit = 125000;
inline constexpr int64_t kDefaultRelayRateLimit = kBytesPerMbit;

// ---- link status ----
// Samples the accumulator merges per round beyond the one it waited for.
inline constexpr std::size_t kLinkStatusDrain = 1024;
// The sampler's period (it keeps util::RttSamples::kMax round trips per peer).
inline constexpr std::chrono::seconds kSamplePeriod{1};
// The day's traffic is saved once in every slot of this length (local time).
inline constexpr std::chrono::minutes kDailyTrafficSaveSlot{5};
// The link check's period and the time a ping may take.
inline constexpr std::chrono::seconds kLinkCheckPeriod{10};
inline constexpr std::chrono::seconds kLinkPingTimeout{5};
// A direct or relayed link without traffic for longer reads "idle".
inline constexpr std::chrono::seconds kTrafficIdleAfter{60};
// At most one transport refresh attempt per peer, and one write per peer and kind of
// connection, in this period.
inline constexpr std::chrono::seconds kTransportRefreshPeriod{1};

// ---- inbound streams ----
// Received bytes go to link status once this many are pending, or after the period.
inline constexpr int64_t kRxReportBytes = 2 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRxReportPeriod{100};
// A stream's transport refresh runs at most once per period.
inline constexpr std::chrono::milliseconds kRxLinkRefreshPeriod{100};
// Reads of one stream per turn on its queue before other jobs get theirs.
inline constexpr int kRxReadsPerTurn = 64;

// ---- datagrams ----
// A cached datagram connection serves sends for this long after it was chosen.
inline constexpr std::chrono::seconds kDatagramConnCacheTTL{1};
// Attempts per packet before it goes on a stream.
inline constexpr int kDatagramSendAttempts = 2;
// After a too-large error, larger packets go straight to streams for this long.
inline constexpr std::chrono::seconds kDatagramPayloadLimitHold{1};
// A peer's datagram handler looks at its connections this often.
inline constexpr std::chrono::seconds kDatagramHandlerScanPeriod{1};
// Datagrams one reader takes per turn on its peer's queue.
inline constexpr int kDatagramReadsPerTurn = 64;
// The smallest datagram carried: an IPv4 header.
inline constexpr std::size_t kMinDatagramPacket = 20;

// ---- transport capabilities ----
// Retry of a failed capability request: fast for the first failures, then slow.
inline constexpr std::chrono::milliseconds kCapabilityFastRetry{250};
inline constexpr std::chrono::seconds kCapabilitySlowRetry{10};
inline constexpr int kCapabilityFastRetries = 8;
// Failures recorded for an answer without support: past the fast retries.
inline constexpr int kCapabilityAnsweredNo = 9;
// How long Run waits for each capability's answers, and how often it looks.
inline constexpr std::chrono::seconds kCapabilityWarmUp{2};
inline constexpr std::chrono::milliseconds kCapabilityWarmPoll{100};

}  // namespace vantle::dataplane::forwarding
