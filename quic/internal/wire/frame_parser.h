// The frame parser: turns the decrypted payload of one packet into frames, one call
// per frame.
//
// It skips PADDING, honours the DATAGRAM setting, applies the ACK-delay exponent and
// checks which frames may stand at each encryption level; every failure is one
// TransportError FRAME_ENCODING_ERROR with FrameType set to the offending type (0 when
// the type itself was unreadable). One parser per connection, used on its task only.
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class FrameParser {
 public:
  explicit FrameParser(bool supportsDatagrams) : supportsDatagrams_(supportsDatagrams) {}

  // Reads the next frame of payload into `frame` and returns the bytes consumed.
  // `frame` holds std::monostate when only PADDING was left (the packet is done).
  // An ACK comes back as a pointer to the parser's own record: finish with it before
  // the next call. Any frame `frame` held before is released.
  vantle::util::Result<size_t> ParseNext(std::span<const uint8_t> payload, protocol::EncryptionLevel level,
                                         protocol::Version v, Frame& frame);

  // The peer's ack_delay_exponent, used for ACKs in 1-RTT packets (0 until set; other
  // levels always use 3).
  void SetAckDelayExponent(uint8_t exp) { ackDelayExponent_ = exp; }

 private:
  vantle::util::Result<size_t> ParseFrame(std::span<const uint8_t> b, uint64_t type,
                                          protocol::EncryptionLevel level, protocol::Version v, Frame& frame);

  uint8_t ackDelayExponent_ = 0;
  bool supportsDatagrams_;
  AckFrame ackFrame_;
};

inline FrameParser NewFrameParser(bool supportsDatagrams) { return FrameParser(supportsDatagrams); }

}  // namespace quic::wire
