// Packet-number generators, one per packet-number space.
//
// Initial and Handshake numbers are sequential. Application-data numbers skip a
// randomly placed number now and then, so that an acknowledgement of a number that was
// never sent exposes a peer acknowledging what it did not receive. One task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/rand.h"

namespace quic::ackhandler {

class packetNumberGenerator {
 public:
  virtual ~packetNumberGenerator() = default;
  // The number the next Pop returns.
  virtual protocol::PacketNumber Peek() const = 0;
  // (whether a number was skipped just before it, the number).
  virtual std::pair<bool, protocol::PacketNumber> Pop() = 0;
};

class sequentialPacketNumberGenerator final : public packetNumberGenerator {
 public:
  explicit sequentialPacketNumberGenerator(protocol::PacketNumber initial) : next_(initial) {}
  protocol::PacketNumber Peek() const override { return next_; }
  std::pair<bool, protocol::PacketNumber> Pop() override { return {false, next_++}; }

 private:
  protocol::PacketNumber next_;
};

// A uniform random integer in [0, n) for n > 0. Empty means the secure random source.
using RandIntn = std::function<int32_t(int32_t n)>;

class skippingPacketNumberGenerator final : public packetNumberGenerator {
 public:
  skippingPacketNumberGenerator(protocol::PacketNumber initial, protocol::PacketNumber initialPeriod,
                                protocol::PacketNumber maxPeriod, RandIntn rand = {});
  protocol::PacketNumber Peek() const override;
  std::pair<bool, protocol::PacketNumber> Pop() override;

 private:
  void generateNewSkip();

  protocol::PacketNumber period_;
  protocol::PacketNumber maxPeriod_;
  protocol::PacketNumber next_;
  protocol::PacketNumber nextToSkip_ = 0;
  RandIntn intn_;
  utils::Rand rng_;
};

}  // namespace quic::ackhandler
