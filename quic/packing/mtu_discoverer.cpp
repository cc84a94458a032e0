/*
 * Runs a binary search between min_, the largest size known to work, and the upper limits in
 * lost_, which stay in ascending order with -1 in unused slots and start with the given bound
 * alone. GetPing picks the next size and attaches a handler; the handler's report reaches onAcked,
 * which raises min_, or onLost, which adds a limit, and both free inFlight_ for the next probe.
 * Reset begins a new generation, so that reports from earlier ones are dropped.
 */
#include "quic/packing/mtu_discoverer.h"

#include <algorithm>

#include "quic/internal/utils/invariant.h"
#include "quic/internal/protocol/params.h"

namespace quic {

namespace {

// Holds the finder weakly: a probe acknowledged after the connection is gone does nothing.
class mtuFinderAckHandler final : public ackhandler::FrameHandler {
 public:
  mtuFinderAckHandler(std::weak_ptr<mtuFinder> f, uint8_t gen) : finder_(std::move(f)), generation_(gen) {}
  void OnAcked(wire::Frame&) override {
    if (auto f = finder_.lock()) f->onAcked(generation_);
  }
  void OnLost(wire::Frame&) override {
    if (auto f = finder_.lock()) f->onLost(generation_);
  }

 private:
  std::weak_ptr<mtuFinder> finder_;
  uint8_t generation_;
};

}  // namespace

protocol::ByteCount mtuUpperBound(int64_t peerMaxUDPPayloadSize) {
  if (peerMaxUDPPayloadSize > 0 && peerMaxUDPPayloadSize < protocol::kMaxPacketBufferSize) return peerMaxUDPPayloadSize;
  return protocol::kMaxPacketBufferSize;
}

std::shared_ptr<mtuFinder> mtuFinder::New(protocol::ByteCount start, protocol::ByteCount max,
                                          const utils::RTTStats* rttStats,
                                          std::shared_ptr<logging::ConnectionTracer> tracer) {
  // make_shared cannot reach the private constructor; the finder must be shared because GetPing
  // passes on weak_from_this().
  std::shared_ptr<mtuFinder> f(new mtuFinder(rttStats, std::move(tracer)));
  f->init(start, max);
  return f;
}

void mtuFinder::init(protocol::ByteCount start, protocol::ByteCount max) {
  // Never above what the peer announced, never below the QUIC minimum.
  min_ = std::max<protocol::ByteCount>(std::min(start, max), protocol::kMinInitialPacketSize);
  lost_ = {max, -1, -1};
  inFlight_ = -1;
}

protocol::ByteCount mtuFinder::max() const {
  for (int i = 2; i >= 0; --i) {
    if (lost_[static_cast<size_t>(i)] != -1) return lost_[static_cast<size_t>(i)];
  }
  return min_;
}

void mtuFinder::Start(ackhandler::Time now) { lastProbeTime_ = now; }

bool mtuFinder::ShouldSendProbe(ackhandler::Time now) {
  if (lastProbeTime_ == ackhandler::Time{} || inFlight_ != -1 || done()) return false;
  return now >= lastProbeTime_ + 5 * rttStats_->SmoothedRTT();
}

std::pair<ackhandler::Frame, protocol::ByteCount> mtuFinder::GetPing(ackhandler::Time now) {
  // After a loss the smallest limit is the upper end, otherwise the largest, so one probe lost for
  // another reason than its size does not cap the search. From 1280 and 1452, losing 1366 gives
  // 1323 next; once that is acknowledged, (1323 + 1452) / 2 = 1387 follows.
  const protocol::ByteCount size = lastProbeWasLost_ ? (min_ + lost_[0]) / 2 : (min_ + max()) / 2;
  lastProbeTime_ = now;
  inFlight_ = size;
  ackhandler::Frame f{wire::Frame(wire::PingFrame{}), std::make_shared<mtuFinderAckHandler>(weak_from_this(), generation_)};
  return {std::move(f), size};
}

void mtuFinder::Reset(ackhandler::Time now, protocol::ByteCount start, protocol::ByteCount max) {
  // Late reports must fail the generation check: init clears inFlight_, and they would otherwise
  // run into Fatal.
  ++generation_;
  lastProbeWasLost_ = false;
  init(start, max);
  // A finder that was never started stays so: its connection must not probe.
  if (lastProbeTime_ != ackhandler::Time{}) lastProbeTime_ = now;
}

void mtuFinder::onAcked(uint8_t gen) {
  if (gen != generation_) return;
  if (inFlight_ == -1) Fatal("mtuFinder", "OnAcked callback called although there's no MTU probe packet in flight");
  const auto size = inFlight_;
  inFlight_ = -1;
  min_ = size;
  lastProbeWasLost_ = false;
  // Limits no larger than the acknowledged size are disproved and shifted out: 1328 turns {1301,
  // 1323, 1366} into {1366, -1, -1}.
  size_t j = 0;
  while (j < lost_.size() && !(lost_[j] > size)) ++j;
  if (j > 0 && j < lost_.size()) {
    for (size_t i = 0; i < lost_.size(); ++i) lost_[i] = i + j < lost_.size() ? lost_[i + j] : -1;
  }
  if (tracer_ && tracer_->UpdatedMTU) tracer_->UpdatedMTU(size, done());
}

void mtuFinder::onLost(uint8_t gen) {
  if (gen != generation_) return;
  if (inFlight_ == -1) Fatal("mtuFinder", "OnLost callback called although there's no MTU probe packet in flight");
  const auto size = inFlight_;
  lastProbeWasLost_ = true;
  inFlight_ = -1;
  for (size_t i = 0; i < lost_.size(); ++i) {
    if (lost_[i] > size) {
      // With all slots in use the largest limit falls out: 1301 turns {1323, 1366, 1452} into
      // {1301, 1323, 1366}, and max() drops to 1366.
      for (size_t k = lost_.size() - 1; k > i; --k) lost_[k] = lost_[k - 1];
      lost_[i] = size;
      return;
    }
  }
}

}  // namespace quic
