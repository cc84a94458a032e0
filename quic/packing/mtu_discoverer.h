// mtuFinder: datagram packetization-layer path-MTU discovery (in the manner of RFC
// 8899) for one connection. Now and then it has a PING-only 1-RTT packet of a trial
// size sent and narrows its search by whether that probe is acknowledged or lost.
// CurrentSize is the largest size known to work, and so the connection's maximum
// packet size. The search runs between the start size and the upper bound and ends
// when at most 21 bytes of uncertainty are left; at most one probe is in flight, at
// most one every 5 smoothed RTTs.
//
// A finder that was never started (discovery switched off, or a socket that cannot
// set the don't-fragment bit) never probes, not even after a Reset: probes sent
// without DF would be fragmented and acknowledged, and CurrentSize would exceed the
// real path MTU. The start size never exceeds the peer's announced limit.
//
// Not synchronised: every operation, the probe handlers included, runs on the
// connection's task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic {

class mtuDiscoverer {
 public:
  virtual ~mtuDiscoverer() = default;
  virtual protocol::ByteCount CurrentSize() const = 0;
  // A PING frame carrying the probe's handler, and the size to pad its packet to.
  virtual std::pair<ackhandler::Frame, protocol::ByteCount> GetPing(ackhandler::Time now) = 0;
  // A new path: the search starts over from start; earlier probes are ignored.
  virtual void Reset(ackhandler::Time now, protocol::ByteCount start, protocol::ByteCount max) = 0;
  virtual bool ShouldSendProbe(ackhandler::Time now) = 0;
  virtual void Start(ackhandler::Time now) = 0;
};

// The upper bound for a peer that announced max_udp_payload_size: that value when it
// is between 1 and 1451, else 1452.
protocol::ByteCount mtuUpperBound(int64_t peerMaxUDPPayloadSize);

class mtuFinder final : public mtuDiscoverer, public std::enable_shared_from_this<mtuFinder> {
 public:
  // rttStats outlives the finder; tracer may be null.
  static std::shared_ptr<mtuFinder> New(protocol::ByteCount start, protocol::ByteCount max,
                                        const utils::RTTStats* rttStats,
                                        std::shared_ptr<logging::ConnectionTracer> tracer);

  protocol::ByteCount CurrentSize() const override { return min_; }
  std::pair<ackhandler::Frame, protocol::ByteCount> GetPing(ackhandler::Time now) override;
  void Reset(ackhandler::Time now, protocol::ByteCount start, protocol::ByteCount max) override;
  bool ShouldSendProbe(ackhandler::Time now) override;
  void Start(ackhandler::Time now) override;

  // Reports of a probe made in generation gen (the probe handler calls these).
  void onAcked(uint8_t gen);
  void onLost(uint8_t gen);

 private:
  mtuFinder(const utils::RTTStats* rttStats, std::shared_ptr<logging::ConnectionTracer> tracer)
      : rttStats_(rttStats), tracer_(std::move(tracer)) {}
  void init(protocol::ByteCount start, protocol::ByteCount max);
  protocol::ByteCount max() const;
  bool done() const { return max() - min_ <= 21; }

  ackhandler::Time lastProbeTime_{};
  const utils::RTTStats* rttStats_;
  protocol::ByteCount inFlight_ = -1;
  protocol::ByteCount min_ = 0;
  std::array<protocol::ByteCount, 3> lost_{-1, -1, -1};
  bool lastProbeWasLost_ = false;
  uint8_t generation_ = 0;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
};

}  // namespace quic
