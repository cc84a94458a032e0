// pacer: a token bucket in bytes that spreads a connection's packets over time.
//
// The bucket refills at 5/4 of the rate source's bandwidth estimate, holds at most a
// burst (2 ms at that rate, at least 10 datagrams) and starts full; every sent packet
// takes its size. Arithmetic never overflows into undefined behaviour: the products
// are taken modulo 2^64 and read as signed, as the rate formulas require, and a zero
// refill rate never divides. One connection task at a time; allocates nothing.
#pragma once

#include <functional>

#include "quic/internal/congestion/interface.h"

namespace quic::congestion {

class pacer {
 public:
  using BandwidthSource = std::function<Bandwidth()>;

  // `getBandwidth` must stay callable for the pacer's life.
  explicit pacer(BandwidthSource getBandwidth);

  // Charges a packet of `size` bytes sent at sendTime.
  void SentPacket(Time sendTime, ByteCount size);
  // Bytes that may be sent at now.
  ByteCount Budget(Time now) const;
  // When the next full-size datagram may be sent; the zero time means now.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }

 private:
  // The refill rate in bytes per second.
  uint64_t adjustedBandwidth() const;
  ByteCount maxBurstSize() const;

  ByteCount budgetAtLastSent_ = 0;
  ByteCount maxDatagramSize_ = 1280;
  Time lastSentTime_{};
  BandwidthSource getBandwidth_;
};

}  // namespace quic::congestion
