// The records that tie a sent frame to its owner.
//
// Every retransmittable frame put into a packet carries the handler of whoever owns
// it (a stream, the retransmission queue, the path manager, the MTU discoverer). When
// the packet is acknowledged or declared lost, the sent-packet handler calls the
// handler's OnAcked or OnLost exactly once for that frame, on the connection's task.
// The handler may take the frame out of the argument (move from it, e.g. to queue it
// for retransmission); whatever it leaves is released with the packet record.
// Handlers never call back into the sent-packet handler.
#pragma once

#include <chrono>
#include <memory>

#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic::ackhandler {

using Time = std::chrono::steady_clock::time_point;

class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual void OnAcked(wire::Frame& f) = 0;
  virtual void OnLost(wire::Frame& f) = 0;
};

// A sent frame other than STREAM. Handler may be empty (nobody to tell).
struct Frame {
  wire::Frame Frame;
  std::shared_ptr<FrameHandler> Handler;
};

// A sent STREAM frame; its handler receives it as a wire::Frame holding the pointer.
struct StreamFrame {
  wire::StreamFramePtr Frame;
  std::shared_ptr<FrameHandler> Handler;
};

}  // namespace quic::ackhandler
