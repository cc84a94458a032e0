// The ACK frame (RFC 9000 section 19.3, types 0x02 and 0x03).
//
// AckRanges runs from the highest packet numbers down; a valid frame has at least one
// range, Smallest <= Largest in each, and at least one unacknowledged packet number
// between two ranges. The queries, Append and Length require at least one range
// (calling them on an empty record is a programming error and aborts). Append always
// writes the delay with exponent 3 and at most as many ranges as keep the frame near
// 1000 bytes (the lowest ranges are dropped; the frame stays valid); Length is exact.
// The record read from packets is the frame parser's, reused for every ACK (Reset
// keeps the ranges' storage). One task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic::wire {

struct AckRange {
  protocol::PacketNumber Smallest = 0;
  protocol::PacketNumber Largest = 0;
  protocol::PacketNumber Len() const { return Largest - Smallest + 1; }
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

class AckFrame {
 public:
  std::vector<AckRange> AckRanges;
  std::chrono::nanoseconds DelayTime{0};
  uint64_t ECT0 = 0;
  uint64_t ECT1 = 0;
  uint64_t ECNCE = 0;

  protocol::PacketNumber LargestAcked() const;
  protocol::PacketNumber LowestAcked() const;
  bool HasMissingRanges() const { return AckRanges.size() > 1; }
  // Whether p lies in one of the ranges (binary search).
  bool AcksPacket(protocol::PacketNumber p) const;
  // Zero delay and counters, no ranges; the ranges' storage is kept.
  void Reset();

  void Append(std::vector<uint8_t>& b, protocol::Version v) const;
  protocol::ByteCount Length(protocol::Version v) const;

  friend bool operator==(const AckFrame&, const AckFrame&) = default;

 private:
  // The number of ranges Append writes.
  size_t EncodableRanges() const;
  uint64_t EncodedDelay() const;
};

// Reads an ACK frame (payload after the type) into `frame`, which must be empty;
// `type` is 0x02 or 0x03. Returns the bytes consumed. Errors: "EOF" for any
// truncation, "invalid first ACK range", "AckFrame: ACK frame contains invalid ACK
// ranges". On error the record is left partly filled.
vantle::util::Result<size_t> parseAckFrame(AckFrame& frame, std::span<const uint8_t> b, uint64_t type,
                                           uint8_t ackDelayExponent, protocol::Version v);

}  // namespace quic::wire
