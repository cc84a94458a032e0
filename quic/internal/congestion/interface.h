// The congestion controller as the sent-packet handler sees it.
//
// A controller belongs to one connection and is used only on that connection's
// event-loop task: no method is safe to call concurrently.
#pragma once

#include <chrono>
#include <cstdint>

#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

using protocol::ByteCount;
using protocol::PacketNumber;
// Points in time on the monotonic clock; the zero time (Time{}) means "none" or "now"
// where an operation says so.
using Time = std::chrono::steady_clock::time_point;

// A rate in bits per second.
using Bandwidth = uint64_t;
inline constexpr Bandwidth kBitsPerSecond = 1;
inline constexpr Bandwidth kBytesPerSecond = 8 * kBitsPerSecond;

class SendAlgorithmWithDebugInfos {
 public:
  virtual ~SendAlgorithmWithDebugInfos() = default;

  // Whether a packet may be sent with this many bytes in flight.
  virtual bool CanSend(ByteCount bytesInFlight) const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  // Whether the pacer allows a full-size datagram at now.
  virtual bool HasPacingBudget(Time now) const = 0;
  virtual bool InRecovery() const = 0;
  virtual bool InSlowStart() const = 0;
  // Called after every RTT update.
  virtual void MaybeExitSlowStart() = 0;
  // A lost packet or ECN-CE feedback.
  virtual void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  virtual void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) = 0;
  virtual void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                            bool isRetransmittable) = 0;
  // Sizes only grow; a smaller size is an invariant violation and aborts.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // When the next packet may go; the zero time means now.
  virtual Time TimeUntilSend(ByteCount bytesInFlight) const = 0;
};

}  // namespace quic::congestion
